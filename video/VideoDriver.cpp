// Driver binding of the video BIOS graphics driver, and the life of the per-controller
// VideoDevice: created by Start, published either as a graphics child or as a VGA mini
// port on the controller, destroyed by Stop.
#include "Int10Request.h"
#include "VideoDriver.h"

namespace {

// The controller's PCI I/O opened or closed by this driver (Agent) for Child: the
// controller itself for the binding's own open, a graphics child for its child-controller
// open. Out of line (as is ClosePciIo): several callers.
OUT_OF_LINE EFI_STATUS OpenPciIo(EFI_HANDLE Controller, EFI_HANDLE Agent, EFI_HANDLE Child,
                                 VOID **PciIo, UINT32 Attributes) {
  return BootServices()->OpenProtocol(Controller, &gEfiPciIoProtocolGuid, PciIo, Agent, Child,
                                      Attributes);
}

OUT_OF_LINE void ClosePciIo(EFI_HANDLE Controller, EFI_HANDLE Agent, EFI_HANDLE Child) {
  (void)BootServices()->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, Agent, Child);
}

// A GET_PROTOCOL open of one of a child's protocols by this driver (Agent). Out of line:
// several callers (the child's graphics output and its mini port).
OUT_OF_LINE EFI_STATUS GetChildProtocol(EFI_HANDLE Child, const EFI_GUID &Protocol,
                                        VOID **Interface, EFI_HANDLE Agent) {
  return BootServices()->OpenProtocol(Child, &Protocol, Interface, Agent, Child,
                                      EFI_OPEN_PROTOCOL_GET_PROTOCOL);
}

// The compatibility layer's legacy BIOS protocol. Out of line: several callers
// (Supported and Start).
OUT_OF_LINE EFI_STATUS LocateLegacyBios(VOID **LegacyBios) {
  return BootServices()->LocateProtocol(&gEfiLegacyBiosProtocolGuid, nullptr, LegacyBios);
}

// PCI class code: configuration bytes 0x09 (programming interface), 0x0A (sub-class)
// and 0x0B (base class).
struct PciClassCode {
  UINT8 ProgrammingInterface;
  UINT8 SubClass;
  UINT8 BaseClass;
};

constexpr UINT32 PciConfigHeaderDwords = 16;  // the first 64 bytes of configuration space
constexpr UINTN PciClassCodeOffset = 0x09;

constexpr UINT8 PciClassOld = 0x00;       // devices built before class codes existed
constexpr UINT8 PciSubClassOldVga = 0x01;  // ... that are VGA-compatible
constexpr UINT8 PciClassDisplay = 0x03;
constexpr UINT8 PciSubClassVga = 0x00;
constexpr UINT8 PciInterfaceVga = 0x00;    // VGA-compatible, not 8514

EFI_STATUS ReadPciClassCode(EFI_PCI_IO_PROTOCOL *PciIo, PciClassCode *Class) {
  UINT32 Header[PciConfigHeaderDwords];
  EFI_STATUS Status = PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, 0, PciConfigHeaderDwords, Header);
  if (EFI_ERROR(Status)) return Status;
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Header) + PciClassCodeOffset;
  *Class = {Bytes[0], Bytes[1], Bytes[2]};
  return EFI_SUCCESS;
}

bool IsDisplayController(const PciClassCode &Class) {
  return Class.BaseClass == PciClassDisplay ||
         (Class.BaseClass == PciClassOld && Class.SubClass == PciSubClassOldVga);
}

bool IsVgaCompatible(const PciClassCode &Class) {
  return (Class.BaseClass == PciClassOld && Class.SubClass == PciSubClassOldVga) ||
         (Class.BaseClass == PciClassDisplay && Class.SubClass == PciSubClassVga &&
          Class.ProgrammingInterface == PciInterfaceVga);
}

// Decoding that Start turns on, asking only for what the controller supports (a bus
// driver may refuse the rest): I/O, memory and bus master; the legacy VGA memory range;
// the legacy VGA ports, fully decoded or else with 16-bit decoding, whichever it offers.
constexpr UINT64 StartDecoding(UINT64 Supported) {
  UINT64 Wanted = Supported & (EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY |
                               EFI_PCI_IO_ATTRIBUTE_BUS_MASTER | EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY);
  if ((Supported & EFI_PCI_IO_ATTRIBUTE_VGA_IO) != 0) return Wanted | EFI_PCI_IO_ATTRIBUTE_VGA_IO;
  return Wanted | (Supported & EFI_PCI_IO_ATTRIBUTE_VGA_IO_16);
}
static_assert(StartDecoding(~0ULL) == 0x718 && StartDecoding(0) == 0);
static_assert(StartDecoding(0x4E708) == 0x40708, "VGA_IO_16 when plain VGA_IO is not offered");
static_assert(StartDecoding(0xE700) == 0x700, "no VGA range when none is offered");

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

EFI_STATUS PublishMiniPort(EFI_HANDLE ControllerHandle, VideoDevice *Device) {
  Device->VgaMiniPort = VgaMiniPortInstance;
  Device->Handle = ControllerHandle;
  return BootServices()->InstallMultipleProtocolInterfaces(
      &Device->Handle, &gEfiVgaMiniPortProtocolGuid, &Device->VgaMiniPort, nullptr);
}

// The controller's attributes as Start found them, put back when Start fails: decoding
// that the PCI bus had turned on stays on.
struct SavedAttributes {
  UINT64 Value;
  BOOLEAN Known;

  void Restore(EFI_PCI_IO_PROTOCOL *PciIo) const {
    if (Known) (void)PciIo->Attributes(PciIo, EfiPciIoAttributeOperationSet, Value, nullptr);
  }
};

// Start from the point where the controller's PCI I/O is open; on failure the caller
// undoes the open and sets back what *Saved holds.
EFI_STATUS PrepareAndCreate(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                            EFI_PCI_IO_PROTOCOL *PciIo, EFI_DEVICE_PATH_PROTOCOL *ParentDevicePath,
                            EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, SavedAttributes *Saved) {
  EFI_LEGACY_BIOS_PROTOCOL *LegacyBios = nullptr;
  EFI_STATUS Status = LocateLegacyBios(reinterpret_cast<VOID **>(&LegacyBios));
  if (EFI_ERROR(Status)) return Status;

  UINT64 Supported = 0;
  Status = PciIo->Attributes(PciIo, EfiPciIoAttributeOperationSupported, 0, &Supported);
  if (EFI_ERROR(Status)) return Status;
  Status = PciIo->Attributes(PciIo, EfiPciIoAttributeOperationGet, 0, &Saved->Value);
  if (EFI_ERROR(Status)) return Status;
  Saved->Known = TRUE;

  Status =
      PciIo->Attributes(PciIo, EfiPciIoAttributeOperationEnable, StartDecoding(Supported), nullptr);
  if (EFI_ERROR(Status)) return Status;

  // The compatibility layer fetches, shadows and runs the option ROM; the flags it
  // reports are passed back to it unread.
  UINTN Flags = 0;
  Status = LegacyBios->CheckPciRom(LegacyBios, ControllerHandle, nullptr, nullptr, &Flags);
  if (EFI_ERROR(Status)) return Status;
  Status = LegacyBios->InstallPciRom(LegacyBios, ControllerHandle, nullptr, &Flags, nullptr,
                                     nullptr, nullptr, nullptr);
  if (EFI_ERROR(Status)) return Status;

  return CreateVideoChild(This, ControllerHandle, PciIo, LegacyBios, ParentDevicePath,
                          RemainingDevicePath);
}

}  // namespace

// The entry point fills in both handles.
EFI_DRIVER_BINDING_PROTOCOL VideoDriverBinding = {.Supported = VideoSupported,
                                                  .Start = VideoStart,
                                                  .Stop = VideoStop,
                                                  .Version = VideoDriverVersion,
                                                  .ImageHandle = nullptr,
                                                  .DriverBindingHandle = nullptr};

EFI_STATUS EFIAPI VideoSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                 EFI_DEVICE_PATH_PROTOCOL *) {
  // Without the compatibility layer there is nobody to run a video BIOS.
  VOID *LegacyBios = nullptr;
  EFI_STATUS Status = LocateLegacyBios(&LegacyBios);
  if (EFI_ERROR(Status)) return Status;

  EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
  Status = OpenPciIo(ControllerHandle, This->DriverBindingHandle, ControllerHandle,
                     reinterpret_cast<VOID **>(&PciIo), EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;

  PciClassCode Class;
  EFI_STATUS Result = EFI_UNSUPPORTED;
  if (!EFI_ERROR(ReadPciClassCode(PciIo, &Class)) && IsDisplayController(Class))
    Result = EFI_SUCCESS;

  ClosePciIo(ControllerHandle, This->DriverBindingHandle, ControllerHandle);
  return Result;
}

EFI_STATUS EFIAPI VideoStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                             EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath) {
  EFI_DEVICE_PATH_PROTOCOL *ParentDevicePath = nullptr;
  EFI_STATUS Status = BootServices()->HandleProtocol(ControllerHandle, &gEfiDevicePathProtocolGuid,
                                                     reinterpret_cast<VOID **>(&ParentDevicePath));
  if (EFI_ERROR(Status)) return Status;

  EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
  Status = OpenPciIo(ControllerHandle, This->DriverBindingHandle, ControllerHandle,
                     reinterpret_cast<VOID **>(&PciIo), EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;

  SavedAttributes Saved = {0, FALSE};
  Status = PrepareAndCreate(This, ControllerHandle, PciIo, ParentDevicePath, RemainingDevicePath,
                            &Saved);
  if (EFI_ERROR(Status)) {
    // An option ROM already run stays installed.
    Saved.Restore(PciIo);
    ClosePciIo(ControllerHandle, This->DriverBindingHandle, ControllerHandle);
  }
  return Status;
}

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
  // console list and draw on an adapter nobody set up.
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

OpenState OpensOf(EFI_HANDLE Controller, const EFI_GUID &Protocol, EFI_HANDLE Agent,
                  UINT32 Attributes) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  EFI_STATUS Status =
      BootServices()->OpenProtocolInformation(Controller, &Protocol, &Entries, &Count);
  if (Status == EFI_NOT_FOUND) return OpenState::Absent;
  if (EFI_ERROR(Status)) return OpenState::Unknown;
  OpenState State = OpenState::Absent;
  for (UINTN Index = 0; Index < Count; ++Index)
    if (Entries[Index].AgentHandle == Agent && (Entries[Index].Attributes & Attributes) != 0)
      State = OpenState::Held;
  FreePoolIfAny(Entries);
  return State;
}

EFI_STATUS EFIAPI VideoStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                            UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer) {
  const EFI_HANDLE Agent = This->DriverBindingHandle;
  if (NumberOfChildren == 0) {
    // A mini port lives on the controller itself; a graphics controller has none.
    EFI_STATUS Status = BootServices()->OpenProtocol(ControllerHandle, &gEfiVgaMiniPortProtocolGuid,
                                                     nullptr, Agent, ControllerHandle,
                                                     EFI_OPEN_PROTOCOL_TEST_PROTOCOL);
    if (!EFI_ERROR(Status)) return DestroyVideoChild(This, ControllerHandle, ControllerHandle);
    // A graphics child that is still there (its Stop refused, yet the firmware goes on to
    // the controller) still draws on the adapter: without the open, the next connect
    // would start the adapter again beneath it. Where the firmware cannot say, the open
    // stays too.
    if (OpensOf(ControllerHandle, gEfiPciIoProtocolGuid, Agent,
                EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != OpenState::Absent)
      return EFI_DEVICE_ERROR;
    ClosePciIo(ControllerHandle, Agent, ControllerHandle);
    return EFI_SUCCESS;
  }

  EFI_STATUS Status = EFI_SUCCESS;
  for (UINTN Index = 0; Index < NumberOfChildren; ++Index)
    if (EFI_ERROR(DestroyVideoChild(This, ControllerHandle, ChildHandleBuffer[Index])))
      Status = EFI_DEVICE_ERROR;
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

void ReleaseModeTable(VideoDevice *Device) {
  ReleasePool(Device->ModeTable);
  if (Device->GraphicsOutput.Mode != nullptr) ReleasePool(Device->GraphicsOutput.Mode->Info);
  ReleasePool(Device->GraphicsOutput.Mode);
}

void ReleaseLowMemory(VideoDevice *Device) {
  if (Device->LowMemory == 0) return;
  BootServices()->FreePages(Device->LowMemory, Device->LowPageCount);
  Device->LowMemory = 0;
  // The blocks the BIOS answered in lay in that page.
  Device->VbeInfo = Device->VbeModeInfo = Device->VbeEdid = Device->VbeCrtcInfo = nullptr;
}

void ReleaseEdid(VideoDevice *Device) {
  ReleasePool(Device->EdidDiscovered.Edid);
  ReleasePool(Device->EdidActive.Edid);
  Device->EdidDiscovered.SizeOfEdid = Device->EdidActive.SizeOfEdid = 0;
}

void FreeVideoDevice(VideoDevice *Device) {
  if (Device == nullptr) return;
  ReleaseModeBuffers(Device);
  ReleaseModeTable(Device);
  ReleaseLowMemory(Device);
  ReleaseEdid(Device);
  ReleasePool(Device->ChildDevicePath);
  FreePoolIfAny(Device);
}
