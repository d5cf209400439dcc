// The LegacyVideo image's entry point: the one file that knows both drivers the image
// carries, the video BIOS graphics driver and the VGA text console driver. It also
// gives the image its Unload, which takes both drivers out again.
#include "ConsoleDriver.h"
#include "Protocol/LoadedImage.h"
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

// Has the firmware stop Binding on every controller that carries Protocol, the one the
// driver opens BY_DRIVER. DisconnectController stops the drivers of a controller's
// children first, then the driver's children, then the driver. On a controller that the
// driver does not manage it does nothing, and answers EFI_SUCCESS or, as some firmware
// does ("no driver stopped"), EFI_NOT_FOUND: neither is a refusal.
EFI_STATUS DisconnectEverywhere(const EFI_DRIVER_BINDING_PROTOCOL &Binding,
                                const EFI_GUID &Protocol) {
  // A binding whose install failed manages nothing; with no handle to name it,
  // DisconnectController would stop every driver instead.
  if (Binding.DriverBindingHandle == nullptr) return EFI_SUCCESS;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  EFI_STATUS Status =
      BootServices()->LocateHandleBuffer(ByProtocol, &Protocol, nullptr, &Count, &Handles);
  if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
  if (EFI_ERROR(Status)) return Status;
  for (UINTN Index = 0; Index < Count && !EFI_ERROR(Status); ++Index) {
    Status = BootServices()->DisconnectController(Handles[Index], Binding.DriverBindingHandle,
                                                  nullptr);
    if (Status == EFI_NOT_FOUND) Status = EFI_SUCCESS;
  }
  FreePoolIfAny(Handles);
  return Status;
}

EFI_STATUS UninstallVideoBinding() {
  return BootServices()->UninstallMultipleProtocolInterfaces(
      VideoDriverBinding.DriverBindingHandle, &gEfiDriverBindingProtocolGuid, &VideoDriverBinding,
      &gEfiComponentNameProtocolGuid, &VideoComponentName, nullptr);
}

EFI_STATUS UninstallConsoleBinding() {
  // The entry point goes on without the console when its install fails.
  if (ConsoleDriverBinding.DriverBindingHandle == nullptr) return EFI_SUCCESS;
  return BootServices()->UninstallMultipleProtocolInterfaces(
      ConsoleDriverBinding.DriverBindingHandle, &gEfiDriverBindingProtocolGuid,
      &ConsoleDriverBinding, nullptr);
}

// The video driver goes first: taking its mini port away makes the firmware stop the
// console on it, and its graphics children with whatever drives them. A console left on
// another driver's mini port is stopped after. A controller that refuses to stop ends
// Unload with its status and the bindings stay installed, so the image keeps working.
EFI_STATUS EFIAPI VideoDriverUnload(EFI_HANDLE ImageHandle) {
  EFI_STATUS Status = DisconnectEverywhere(VideoDriverBinding, gEfiPciIoProtocolGuid);
  if (EFI_ERROR(Status)) return Status;
  Status = DisconnectEverywhere(ConsoleDriverBinding, gEfiVgaMiniPortProtocolGuid);
  if (EFI_ERROR(Status)) return Status;

  Status = UninstallVideoBinding();
  if (EFI_ERROR(Status)) return Status;
  Status = UninstallConsoleBinding();
  // Both stay or both go: the video driver's binding and name come back.
  if (EFI_ERROR(Status))
    (void)InstallDriverBinding(ImageHandle, gServiceGlobals.SystemTable, &VideoDriverBinding,
                               ImageHandle, &VideoComponentName);
  return Status;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI VideoDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  // The firmware's UnloadImage calls the loaded image's Unload; without one the image
  // could never be taken out.
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage = nullptr;
  EFI_STATUS Status = SystemTable->BootServices->HandleProtocol(
      ImageHandle, &gEfiLoadedImageProtocolGuid, reinterpret_cast<VOID **>(&LoadedImage));
  if (EFI_ERROR(Status)) return Status;
  LoadedImage->Unload = VideoDriverUnload;

  Status = InstallDriverBinding(ImageHandle, SystemTable, &VideoDriverBinding, ImageHandle,
                                &VideoComponentName);
  // The image handle already carries the video driver's binding: the console's goes
  // onto a handle of its own. Its outcome does not change the image's.
  (void)InstallDriverBinding(ImageHandle, SystemTable, &ConsoleDriverBinding, nullptr, nullptr);
  return Status;
}
