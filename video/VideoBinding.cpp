// The video driver's binding: which controllers it takes (the PCI class rules), how Start
// prepares a controller (decoding, option ROM) before the record is built, and Stop.
#include "VideoDriver.h"

namespace {

// The compatibility layer's legacy BIOS protocol. Out of line: several callers
// (Supported and Start).
OUT_OF_LINE EFI_STATUS LocateLegacyBios(VOID **LegacyBios) {
  return BootServices()->LocateProtocol(&gEfiLegacyBiosProtocolGuid, nullptr, LegacyBios);
}

constexpr UINT32 PciConfigHeaderDwords = 16;  // the first 64 bytes of configuration space
constexpr UINTN PciClassCodeOffset = 0x09;

constexpr UINT8 PciClassOld = 0x00;       // devices built before class codes existed
constexpr UINT8 PciSubClassOldVga = 0x01;  // ... that are VGA-compatible
constexpr UINT8 PciClassDisplay = 0x03;
constexpr UINT8 PciSubClassVga = 0x00;
constexpr UINT8 PciInterfaceVga = 0x00;    // VGA-compatible, not 8514

bool IsDisplayController(const PciClassCode &Class) {
  return Class.BaseClass == PciClassDisplay ||
         (Class.BaseClass == PciClassOld && Class.SubClass == PciSubClassOldVga);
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

// The controller's PCI I/O opened or closed by this driver (Agent) for Child: the
// controller itself for the binding's own open, a graphics child for its child-controller
// open. Out of line (as is ClosePciIo): several callers, in this file and VideoChild.cpp.
OUT_OF_LINE EFI_STATUS OpenPciIo(EFI_HANDLE Controller, EFI_HANDLE Agent, EFI_HANDLE Child,
                                 VOID **PciIo, UINT32 Attributes) {
  return BootServices()->OpenProtocol(Controller, &gEfiPciIoProtocolGuid, PciIo, Agent, Child,
                                      Attributes);
}

OUT_OF_LINE void ClosePciIo(EFI_HANDLE Controller, EFI_HANDLE Agent, EFI_HANDLE Child) {
  (void)BootServices()->CloseProtocol(Controller, &gEfiPciIoProtocolGuid, Agent, Child);
}

EFI_STATUS ReadPciClassCode(EFI_PCI_IO_PROTOCOL *PciIo, PciClassCode *Class) {
  UINT32 Header[PciConfigHeaderDwords];
  EFI_STATUS Status = PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, 0, PciConfigHeaderDwords, Header);
  if (EFI_ERROR(Status)) return Status;
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Header) + PciClassCodeOffset;
  *Class = {Bytes[0], Bytes[1], Bytes[2]};
  return EFI_SUCCESS;
}

bool IsVgaCompatible(const PciClassCode &Class) {
  return (Class.BaseClass == PciClassOld && Class.SubClass == PciSubClassOldVga) ||
         (Class.BaseClass == PciClassDisplay && Class.SubClass == PciSubClassVga &&
          Class.ProgrammingInterface == PciInterfaceVga);
}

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
