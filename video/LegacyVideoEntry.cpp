// The LegacyVideo image's entry point: the one file that knows both drivers the image
// carries, the video BIOS graphics driver and the VGA text console driver.
#include "ConsoleDriver.h"
#include "VideoDriver.h"

namespace {

// Records the service tables and installs one binding, with its component name when it
// has one, on DriverBindingHandle (a new handle when that is null).
EFI_STATUS InstallDriverBinding(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                                EFI_DRIVER_BINDING_PROTOCOL *DriverBinding,
                                EFI_HANDLE DriverBindingHandle,
                                const EFI_COMPONENT_NAME_PROTOCOL *ComponentName) {
  InitializeServiceGlobals(ImageHandle, SystemTable);
  DriverBinding->ImageHandle = ImageHandle;
  DriverBinding->DriverBindingHandle = DriverBindingHandle;
  EFI_STATUS Status = BootServices()->InstallMultipleProtocolInterfaces(
      &DriverBinding->DriverBindingHandle, &gEfiDriverBindingProtocolGuid, DriverBinding, nullptr);
  if (EFI_ERROR(Status) || ComponentName == nullptr) return Status;
  return BootServices()->InstallMultipleProtocolInterfaces(
      &DriverBinding->DriverBindingHandle, &gEfiComponentNameProtocolGuid, ComponentName, nullptr);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI VideoDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // The linear Blt's 24-bit rows take the byte shuffle where the processor has it.
  ReadProcessorFeatures();
  EFI_STATUS Status = InstallDriverBinding(ImageHandle, SystemTable, &VideoDriverBinding,
                                           ImageHandle, &VideoComponentName);
  // The image handle already carries the video driver's binding: the console's goes
  // onto a handle of its own. Its outcome does not change the image's.
  (void)InstallDriverBinding(ImageHandle, SystemTable, &ConsoleDriverBinding, nullptr, nullptr);
  return Status;
}
