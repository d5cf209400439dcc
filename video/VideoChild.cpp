// The record's publication: CreateVideoChild builds the VideoDevice and publishes it as
// a graphics child or as a VGA mini port on the controller; DestroyVideoChild takes
// either down again; RemoveOrphanedChildren takes down the children no open marks.
#include "Int10Request.h"
#include "VideoDriver.h"

namespace {

// A GET_PROTOCOL open of one of a child's protocols by this driver (Agent). Out of line:
// several callers (the child's graphics output and its mini port).
OUT_OF_LINE EFI_STATUS GetChildProtocol(EFI_HANDLE Child, const EFI_GUID &Protocol,
                                        VOID **Interface, EFI_HANDLE Agent) {
  return BootServices()->OpenProtocol(Child, &Protocol, Interface, Agent, Child,
                                      EFI_OPEN_PROTOCOL_GET_PROTOCOL);
}

// The last node of a graphics child's path when Start is given no remaining path: an
// ACPI _ADR display output, VGA CRT or analog monitor, detectable by the BIOS.
constexpr UINT32 DefaultDisplayAdr = 0x80010100;

const ACPI_ADR_DEVICE_PATH DefaultDisplayNode = {
    {ACPI_DEVICE_PATH, ACPI_ADR_DP, {sizeof(ACPI_ADR_DEVICE_PATH), 0}}, DefaultDisplayAdr};

// A boot manager connects a console path one node at a time: when the path names the
// adapter itself (or its child's output node, once the adapter's part is matched) the
// remaining path is only the End node. Appending that would give the child the
// controller's own path. An End node of either subtype names nothing, and neither does a
// node that no path walk would take as one. Both get the default display child, the one
// output this adapter has.
bool NamesAnOutput(const EFI_DEVICE_PATH_PROTOCOL *Remaining) {
  return Remaining != nullptr && IsValidNode(Remaining) && !IsEndNodeType(Remaining);
}

// Leaves the adapter as a later text console or OS loader expects it: 80x25 colour text,
// screen cleared, the ROM 8x16 font in character block 0.
void RestoreTextMode(VideoDevice *Device) {
  VgaSetVideoMode(Device, VgaModeColourText80x25);
  VgaLoadRomFont(Device, VgaLoadRomFont8x16);
}

EFI_STATUS InstallGraphicsProtocols(VideoDevice *Device) {
  return BootServices()->InstallMultipleProtocolInterfaces(
      &Device->Handle, &gEfiDevicePathProtocolGuid, Device->ChildDevicePath,
      &gEfiGraphicsOutputProtocolGuid, &Device->GraphicsOutput, &gEfiEdidDiscoveredProtocolGuid,
      &Device->EdidDiscovered, &gEfiEdidActiveProtocolGuid, &Device->EdidActive, nullptr);
}

EFI_STATUS UninstallGraphicsProtocols(VideoDevice *Device) {
  return BootServices()->UninstallMultipleProtocolInterfaces(
      Device->Handle, &gEfiDevicePathProtocolGuid, Device->ChildDevicePath,
      &gEfiGraphicsOutputProtocolGuid, &Device->GraphicsOutput, &gEfiEdidDiscoveredProtocolGuid,
      &Device->EdidDiscovered, &gEfiEdidActiveProtocolGuid, &Device->EdidActive, nullptr);
}

EFI_STATUS UninstallMiniPort(VideoDevice *Device) {
  return BootServices()->UninstallMultipleProtocolInterfaces(
      Device->Handle, &gEfiVgaMiniPortProtocolGuid, &Device->VgaMiniPort, nullptr);
}

// A new handle with the child's path, graphics output and both EDID protocols, recorded
// under the controller by a child-controller open of its PCI I/O. Returns TRUE in
// *KeepRecord when protocols stay published that point into the record.
EFI_STATUS PublishGraphicsChild(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                VideoDevice *Device, EFI_DEVICE_PATH_PROTOCOL *ParentDevicePath,
                                EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
                                BOOLEAN *KeepRecord) {
  const EFI_DEVICE_PATH_PROTOCOL *Node =
      NamesAnOutput(RemainingDevicePath) ? RemainingDevicePath : &DefaultDisplayNode.Header;
  Device->ChildDevicePath = AppendDevicePathNode(ParentDevicePath, Node);
  // A child without its path could not be told from its parent: publish nothing.
  if (Device->ChildDevicePath == nullptr) return EFI_OUT_OF_RESOURCES;

  EFI_STATUS Status = InstallGraphicsProtocols(Device);
  if (EFI_ERROR(Status)) return Status;

  Status =
      OpenPciIo(ControllerHandle, This->DriverBindingHandle, Device->Handle,
                reinterpret_cast<VOID **>(&Device->PciIo), EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
  // The record is about to be released: nothing published may point into it. Should
  // the uninstall be refused, the record stays so that what is published stays valid:
  // an orphaned child, which Unload takes down (RemoveOrphanedChildren).
  if (EFI_ERROR(Status) && EFI_ERROR(UninstallGraphicsProtocols(Device))) *KeepRecord = TRUE;
  return Status;
}

// The mini port on the controller itself, once the adapter shows its mode 0 (80x25
// text): a text console may only be offered an adapter that reaches text. The mode is
// set through the mini port's own SetMode; when that fails nothing is published.
EFI_STATUS PublishMiniPort(EFI_HANDLE ControllerHandle, VideoDevice *Device) {
  Device->VgaMiniPort = VgaMiniPortInstance;
  if (EFI_ERROR(MiniPortSetMode(&Device->VgaMiniPort, 0))) return EFI_DEVICE_ERROR;
  Device->Handle = ControllerHandle;
  return BootServices()->InstallMultipleProtocolInterfaces(
      &Device->Handle, &gEfiVgaMiniPortProtocolGuid, &Device->VgaMiniPort, nullptr);
}

}  // namespace

EFI_STATUS CreateVideoChild(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                            EFI_PCI_IO_PROTOCOL *PciIo, EFI_LEGACY_BIOS_PROTOCOL *LegacyBios,
                            EFI_DEVICE_PATH_PROTOCOL *ParentDevicePath,
                            EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  VideoDevice *Device = nullptr;
  EFI_STATUS Status = AllocateZeroedPool(sizeof(VideoDevice), Device);
  if (EFI_ERROR(Status)) return Status;

  PciClassCode Class;
  Status = ReadPciClassCode(PciIo, &Class);
  if (EFI_ERROR(Status)) {
    FreeVideoDevice(Device);
    return Status;
  }

  // The record comes zeroed: no handle yet, no buffers, no mode table.
  Device->IsVgaClass = IsVgaCompatible(Class);
  Device->Signature = VideoDeviceSignature;
  Device->ModeNotSet = TRUE;
  Device->GraphicsReady = TRUE;
  Device->LegacyBios = LegacyBios;
  Device->PciIo = PciIo;

  // A builder that fails only sends the controller on to the next way of showing text.
  // What the path taken never uses goes at once instead of at Stop: after a failed
  // discovery nothing hands the BIOS a buffer again (the planar mode set and the mini
  // port's text modes go in registers alone), so the page below 1 MiB goes; the text
  // console draws on the text buffer, so the mini port keeps no mode buffers and no
  // EDID. An EDID read before discovery failed stays for the planar child, which
  // publishes it.
  EFI_STATUS Built = DiscoverVbeModes(Device);
  if (EFI_ERROR(Built)) ReleaseLowMemory(Device);
  if (EFI_ERROR(Built) && Device->IsVgaClass) Built = SetupVgaFallbackMode(Device);
  if (EFI_ERROR(Built)) {
    ReleaseModeBuffers(Device);
    ReleaseEdid(Device);
    Device->GraphicsReady = FALSE;
  }

  // Without graphics the mini port is worth publishing only on a BIOS that answers its
  // text-mode requests: on one that answers nothing the text console would join the
  // console list and draw on an adapter nobody set up. Nor is it published on an adapter
  // that its mode 0 did not bring to text (PublishMiniPort).
  BOOLEAN KeepRecord = FALSE;
  if (Device->GraphicsReady)
    Status = PublishGraphicsChild(This, ControllerHandle, Device, ParentDevicePath,
                                  RemainingDevicePath, &KeepRecord);
  else if (!VideoBiosAnswers(Device))
    Status = EFI_DEVICE_ERROR;
  else
    Status = PublishMiniPort(ControllerHandle, Device);

  if (EFI_ERROR(Status) && !KeepRecord) {
    // The adapter goes back without a driver: nobody would draw in the graphics mode
    // that discovery or the planar fallback set, and a text console expects mode 3.
    if (!Device->ModeNotSet) RestoreTextMode(Device);
    FreeVideoDevice(Device);
  }
  return Status;
}

EFI_STATUS DestroyVideoChild(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                             EFI_HANDLE ChildHandle) {
  const EFI_HANDLE Agent = This->DriverBindingHandle;
  VideoDevice *Device = nullptr;
  EFI_GRAPHICS_OUTPUT_PROTOCOL *GraphicsOutput = nullptr;
  if (!EFI_ERROR(GetChildProtocol(ChildHandle, gEfiGraphicsOutputProtocolGuid,
                                  reinterpret_cast<VOID **>(&GraphicsOutput), Agent)))
    Device = DeviceFromGraphicsOutput(GraphicsOutput);
  EFI_VGA_MINI_PORT_PROTOCOL *MiniPort = nullptr;
  if (!EFI_ERROR(GetChildProtocol(ChildHandle, gEfiVgaMiniPortProtocolGuid,
                                  reinterpret_cast<VOID **>(&MiniPort), Agent)))
    Device = DeviceFromMiniPort(MiniPort);
  if (Device == nullptr) return EFI_UNSUPPORTED;

  EFI_STATUS Status;
  if (Device->GraphicsReady) {
    // The child-controller open ends before the child's protocols go: their uninstall
    // takes the child handle with it, and firmware closes no open for a handle that is
    // gone. A refused uninstall has the firmware connect the child again, never the
    // controller, whose own open stays throughout.
    ClosePciIo(ControllerHandle, Agent, ChildHandle);
    Status = UninstallGraphicsProtocols(Device);
    if (EFI_ERROR(Status)) {
      // Somebody still uses the child: keep the record, and the open that marks it. Should
      // the open be refused, the child is orphaned (RemoveOrphanedChildren).
      VOID *PciIo = nullptr;
      (void)OpenPciIo(ControllerHandle, Agent, ChildHandle, &PciIo,
                      EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      return Status;
    }
  } else {
    // The mini port goes before Start's own open: a refused uninstall has the firmware
    // connect the controller again, and without the open that would run Start a second
    // time on the live adapter.
    Status = UninstallMiniPort(Device);
    if (EFI_ERROR(Status)) return Status;
    ClosePciIo(ControllerHandle, Agent, ControllerHandle);
  }

  RestoreTextMode(Device);
  FreeVideoDevice(Device);
  return EFI_SUCCESS;
}

EFI_STATUS RemoveOrphanedChildren() {
  EFI_HANDLE *Handles = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status = BootServices()->LocateHandleBuffer(
      ByProtocol, &gEfiGraphicsOutputProtocolGuid, nullptr, &Count, &Handles);
  // No graphics output anywhere: none of ours either. Any other failure leaves the
  // question open, and the image stays.
  if (Status == EFI_NOT_FOUND) return EFI_SUCCESS;
  for (UINTN Index = 0; Index < Count && !EFI_ERROR(Status); ++Index) {
    EFI_GRAPHICS_OUTPUT_PROTOCOL *GraphicsOutput = nullptr;
    if (EFI_ERROR(BootServices()->HandleProtocol(Handles[Index], &gEfiGraphicsOutputProtocolGuid,
                                                 reinterpret_cast<VOID **>(&GraphicsOutput))))
      continue;
    // Ours by its functions, which lie in this image.
    if (GraphicsOutput->QueryMode != GraphicsQueryMode) continue;
    VideoDevice *Device = DeviceFromGraphicsOutput(GraphicsOutput);
    // The firmware asks whoever holds the output to let go; one that refuses keeps it,
    // and with it the record, drawing as before.
    Status = UninstallGraphicsProtocols(Device);
    if (EFI_ERROR(Status)) break;
    // What Start would have done had the uninstall gone through there.
    if (!Device->ModeNotSet) RestoreTextMode(Device);
    FreeVideoDevice(Device);
  }
  FreePoolIfAny(Handles);
  return Status;
}
