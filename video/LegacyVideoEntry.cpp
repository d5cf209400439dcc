// The LegacyVideo image's entry point: the one file that knows both drivers the image
// carries, the video BIOS graphics driver and the VGA text console driver. It also
// gives the image its Unload, which takes both drivers out again.
#include "ComponentName.h"
#include "ConsoleDriver.h"
#include "Protocol/LoadedImage.h"
#include "VideoDriver.h"

namespace {

// Records the service tables and installs one binding, with its component name when it
// has one, on DriverBindingHandle (a new handle when that is null): both or neither.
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
  Status = BootServices()->InstallMultipleProtocolInterfaces(
      &DriverBinding->DriverBindingHandle, &gEfiComponentNameProtocolGuid, ComponentName, nullptr);
  // A binding installed a moment ago has no opens that could refuse its uninstall.
  if (EFI_ERROR(Status))
    (void)BootServices()->UninstallMultipleProtocolInterfaces(
        DriverBinding->DriverBindingHandle, &gEfiDriverBindingProtocolGuid, DriverBinding, nullptr);
  return Status;
}

// The handles that carry a protocol, from the firmware's buffer; none when no handle
// carries it.
struct HandleList {
  EFI_HANDLE *Handles;
  UINTN Count;
};

EFI_STATUS LocateHandlesWith(const EFI_GUID &Protocol, HandleList *List) {
  *List = {nullptr, 0};
  EFI_STATUS Status = BootServices()->LocateHandleBuffer(ByProtocol, &Protocol, nullptr,
                                                         &List->Count, &List->Handles);
  if (EFI_ERROR(Status)) *List = {nullptr, 0};
  return Status == EFI_NOT_FOUND ? EFI_SUCCESS : Status;
}

// Has the firmware stop Binding on every controller of List that it manages (through
// Protocol, the one the driver opens BY_DRIVER, and BY_CHILD_CONTROLLER for each child).
// DisconnectController stops the drivers of a controller's children first, then the
// driver's children, then the driver. Of List, the controllers asked to stop stay; the
// others are cleared, so that the first *Stopped entries name what a refusal must start
// again, the refusing controller included: it may have lost what its children served.
EFI_STATUS StopEverywhere(const EFI_DRIVER_BINDING_PROTOCOL &Binding, const EFI_GUID &Protocol,
                          HandleList &List, UINTN *Stopped) {
  constexpr UINT32 Managing = EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER;
  const EFI_HANDLE Agent = Binding.DriverBindingHandle;
  *Stopped = 0;
  // A binding whose install failed manages nothing; with no handle to name it,
  // DisconnectController would stop every driver instead.
  if (Agent == nullptr) return EFI_SUCCESS;
  while (*Stopped < List.Count) {
    EFI_HANDLE &Controller = List.Handles[(*Stopped)++];
    // Where the firmware cannot say who holds the controller, it is asked to stop it:
    // stopping a driver where it does not run does nothing.
    if (OpensOf(Controller, Protocol, Agent, Managing) == OpenState::Absent) {
      Controller = nullptr;
      continue;
    }
    // The answer alone does not tell a refusal: firmware that counts the drivers it
    // stopped answers EFI_NOT_FOUND both when the driver was gone already and when its
    // Stop refused. Whether the driver still holds the controller, or a child there,
    // does; only where the firmware cannot say does the answer decide.
    const EFI_STATUS Status = BootServices()->DisconnectController(Controller, Agent, nullptr);
    const bool Failed = EFI_ERROR(Status) && Status != EFI_NOT_FOUND;
    const OpenState After = OpensOf(Controller, Protocol, Agent, Managing);
    if (After == OpenState::Held || (After == OpenState::Unknown && Failed))
      return Failed ? Status : EFI_DEVICE_ERROR;
  }
  return EFI_SUCCESS;
}

// Gives the first Count controllers of List that Unload asked to stop, the refusing one
// included, back to the drivers, this image's first, and their children back to theirs.
// Unload already reports the refusal that led here; a connect that fails leaves that
// controller as the refusal found it plus stopped, which `connect -r` can mend.
void StartAgain(EFI_HANDLE ImageHandle, const HandleList &List, UINTN Count) {
  EFI_HANDLE ImageFirst[2] = {ImageHandle, nullptr};
  for (UINTN Index = 0; Index < Count; ++Index)
    if (List.Handles[Index] != nullptr)
      (void)BootServices()->ConnectController(List.Handles[Index], ImageFirst, nullptr, TRUE);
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
// another driver's mini port is stopped after, then any graphics child that no open
// marked. A controller that refuses to stop, an orphaned child that stays, or a
// binding that refuses to go, ends Unload with an error: the controllers asked to stop
// are started again and the bindings stay installed, so the image is left as it was
// found.
EFI_STATUS EFIAPI VideoDriverUnload(EFI_HANDLE ImageHandle) {
  HandleList Controllers, MiniPorts = {nullptr, 0};
  EFI_STATUS Status = LocateHandlesWith(gEfiPciIoProtocolGuid, &Controllers);
  if (EFI_ERROR(Status)) return Status;

  // The mini ports are looked for once the video driver's own are gone.
  UINTN VideoStopped = 0, ConsoleStopped = 0;
  Status = StopEverywhere(VideoDriverBinding, gEfiPciIoProtocolGuid, Controllers, &VideoStopped);
  if (!EFI_ERROR(Status)) Status = LocateHandlesWith(gEfiVgaMiniPortProtocolGuid, &MiniPorts);
  if (!EFI_ERROR(Status))
    Status = StopEverywhere(ConsoleDriverBinding, gEfiVgaMiniPortProtocolGuid, MiniPorts,
                            &ConsoleStopped);
  if (!EFI_ERROR(Status)) Status = RemoveOrphanedChildren();
  if (!EFI_ERROR(Status)) {
    Status = UninstallVideoBinding();
    if (!EFI_ERROR(Status)) {
      Status = UninstallConsoleBinding();
      // Both stay or both go: the video driver's binding and name come back.
      if (EFI_ERROR(Status))
        (void)InstallDriverBinding(ImageHandle, gServiceGlobals.SystemTable, &VideoDriverBinding,
                                   ImageHandle, &VideoComponentName);
    }
  }
  if (EFI_ERROR(Status)) {
    StartAgain(ImageHandle, Controllers, VideoStopped);
    StartAgain(ImageHandle, MiniPorts, ConsoleStopped);
  }
  FreePoolIfAny(Controllers.Handles);
  FreePoolIfAny(MiniPorts.Handles);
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

  // The linear Blt's 24-bit rows take the byte shuffle where the processor has it.
  ReadProcessorFeatures();
  Status = InstallDriverBinding(ImageHandle, SystemTable, &VideoDriverBinding, ImageHandle,
                                &VideoComponentName);
  // The firmware frees an image whose entry point fails: nothing of it may stay
  // installed, so the console's binding comes only after the video driver's.
  if (EFI_ERROR(Status)) return Status;
  LoadedImage->Unload = VideoDriverUnload;
  // The image handle already carries the video driver's binding: the console's goes
  // onto a handle of its own. Its outcome does not change the image's.
  (void)InstallDriverBinding(ImageHandle, SystemTable, &ConsoleDriverBinding, nullptr, nullptr);
  return EFI_SUCCESS;
}
