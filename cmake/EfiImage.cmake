# Builds a PE32+ UEFI boot-service driver image with clang++ and lld-link, outside
# CMake's own toolchain handling: the host build and the images share one tree.
find_program(EFI_CLANGXX NAMES clang++-14 clang++ REQUIRED)
find_program(EFI_LLD_LINK NAMES lld-link-14 lld-link REQUIRED)

# -Oz and whole-program optimisation at link time (-flto, lld-link) each make the
# images smaller than -Os alone. -Oz gives up the compiler's loop vectorisation; the
# linear Blt's row conversions spell out their 16-byte operations and keep their speed.
# -fno-slp-vectorize: neighbouring field stores stay immediate stores instead of one
# 16-byte store from a constant in the image (the Blt's own code comes out the same).
set(EFI_COMMON_FLAGS
  --target=x86_64-unknown-windows -std=c++20 -Oz
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-stack-protector
  -mno-red-zone -fshort-wchar -mno-stack-arg-probe
  -fno-asynchronous-unwind-tables -fno-unwind-tables
  -ffunction-sections -fdata-sections -flto -fno-slp-vectorize
  -Wall -Wextra -Werror
  -I${PROJECT_SOURCE_DIR}/include -I${PROJECT_SOURCE_DIR}/support)

set(EFI_IMAGE_DIR ${PROJECT_BINARY_DIR}/images)

# The compiler runtime (memcpy, memmove, memset) is compiled to machine code, outside
# link-time optimisation: the linker then keeps each routine only when generated code
# calls it. Taken into the optimised whole, the three stay in the image unreferenced.
set(EFI_RUNTIME_SOURCE ${PROJECT_SOURCE_DIR}/support/CompilerRuntime.cpp)

# add_efi_image(NAME <name> ENTRY <symbol> SOURCES <files...> [FLAGS <extra flags...>]
#               [APPLICATION])
# APPLICATION links a UEFI application (the shell passes arguments only to those) in the
# linker's default alignment, for the test tools.
function(add_efi_image)
  cmake_parse_arguments(IMG "APPLICATION" "NAME;ENTRY" "SOURCES;FLAGS" ${ARGN})
  set(objects)
  set(objdir ${PROJECT_BINARY_DIR}/efi-obj/${IMG_NAME})
  foreach(src IN LISTS IMG_SOURCES)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    string(REPLACE "/" "_" objname ${rel})
    set(obj ${objdir}/${objname}.obj)
    set(lto)
    if(src STREQUAL EFI_RUNTIME_SOURCE)
      set(lto -fno-lto)
    endif()
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${objdir}
      COMMAND ${EFI_CLANGXX} ${EFI_COMMON_FLAGS} ${lto} ${IMG_FLAGS} -MD -MF ${obj}.d -c ${src} -o ${obj}
      DEPFILE ${obj}.d
      DEPENDS ${src}
      COMMENT "EFI ${IMG_NAME}: ${rel}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(out ${EFI_IMAGE_DIR}/${IMG_NAME}.efi)
  file(MAKE_DIRECTORY ${objdir})
  # Sections 32 bytes apart in memory and in the file: the compact form of boot-service
  # and SMM drivers, loaded by copying each section to its offset. lld-link accepts an
  # /align below the page size quietly only for drivers: /driver (without :wdm or
  # :uponly) changes no header field here, the image is byte for byte the same, it only
  # silences the warning that such an image may not run. Read-only data shares the code
  # section (one section header and its padding less); writable data keeps its own.
  set(kind /driver /subsystem:efi_boot_service_driver /align:32 /filealign:32 /merge:.rdata=.text)
  if(IMG_APPLICATION)
    set(kind /subsystem:efi_application)
  endif()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${EFI_IMAGE_DIR}
    COMMAND ${EFI_LLD_LINK} /nologo ${kind} /entry:${IMG_ENTRY} /nodefaultlib /dll
            /implib:${objdir}/${IMG_NAME}.lib /opt:ref /opt:icf /debug:none /map:${out}.map
            /out:${out} ${objects}
    DEPENDS ${objects}
    COMMENT "Linking ${IMG_NAME}.efi"
    VERBATIM)
  add_custom_target(${IMG_NAME} ALL DEPENDS ${out})
  set_property(GLOBAL APPEND PROPERTY EFI_IMAGES ${IMG_NAME})
endfunction()
