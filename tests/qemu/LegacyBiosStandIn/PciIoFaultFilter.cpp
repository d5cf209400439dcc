// Test-only driver of the PCI I/O fault sweep: a PCI I/O of its own, put on a display
// controller in place of the one the PCI bus installed there, that passes every call on
// to that one, except the Nth call made from the watched image (LegacyVideo) after the
// sweep's tool armed it, which fails.
//
// How it stands in front: ReinstallProtocolInterface(controller, PCI I/O, the bus's
// interface, this one). Whoever opens or looks up the controller's PCI I/O afterwards
// gets this interface; every member calls the bus's own member with the bus's own
// interface as This, so the bus finds its device record as always. The RomSize and
// RomImage fields are the bus's, copied at the insert. Remove (and Unload) put the bus's
// interface back the same way, so that nothing of the filter outlives it: the PCI bus
// driver's own Stop looks for its interface on the handle.
//
// Which calls count: those whose return address lies inside the watched image (given
// at Insert), so that the compatibility layer's stand-in and the firmware's own video
// driver, which reach the controller through the same interface, pass through uncounted
// (their calls are tallied apart, as "others"); so do the watched image's calls while
// the filter is not armed.
//
// A failed call answers as the bus's PCI I/O answers a call it cannot make, never
// kinder: it does nothing on the device, fills what it was to read or report with ones
// (what a read of nothing on the bus gives), and returns the failure the member lists:
//   Pci/Mem/Io Read and Write, PollMem, PollIo, CopyMem,
//   Attributes, Get/SetBarAttributes        EFI_UNSUPPORTED
//   Map, Unmap, Flush                       EFI_DEVICE_ERROR
//   AllocateBuffer                          EFI_OUT_OF_RESOURCES
//   GetLocation, FreeBuffer                 EFI_INVALID_PARAMETER (their only failure)
// Each failure is one serial line:
//   "PciIoFaultFilter: <member> <arguments> -> failed on purpose 0x<status>".
#include "PciIoFaultFilter.h"

#include "Protocol/LoadedImage.h"
#include "Protocol/PciIo.h"
#include "SerialLog.h"

namespace {

EFI_BOOT_SERVICES *gBS;

EFI_HANDLE gController;
EFI_PCI_IO_PROTOCOL *gBus;     // the interface found on the controller at Insert
EFI_PCI_IO_PROTOCOL gFilter;   // ours, in its place
UINTN gWatchedBase;
UINTN gWatchedEnd;
bool gArmed;
UINT32 gCountdown;
PciIoMember gLastFault;
EFI_STATUS gLastStatus;
PciIoFaultFilterCounts gCounts;

constexpr EFI_STATUS FailureOf(PciIoMember Member) {
  switch (Member) {
    case PciIoMember::Map:
    case PciIoMember::Unmap:
    case PciIoMember::Flush:
      return EFI_DEVICE_ERROR;
    case PciIoMember::AllocateBuffer:
      return EFI_OUT_OF_RESOURCES;
    case PciIoMember::GetLocation:
    case PciIoMember::FreeBuffer:
      return EFI_INVALID_PARAMETER;
    default:
      return EFI_UNSUPPORTED;
  }
}
static_assert(FailureOf(PciIoMember::PciRead) == EFI_UNSUPPORTED);

// Whether this call fails: counted when it comes from the watched image while armed.
bool Fails(const void *ReturnAddress) {
  const auto Caller = reinterpret_cast<UINTN>(ReturnAddress);
  if (Caller < gWatchedBase || Caller >= gWatchedEnd) {
    ++gCounts.Others;
    return false;
  }
  ++gCounts.Watched;
  if (!gArmed) return false;
  ++gCounts.Counted;
  if (gCountdown > 1) {
    --gCountdown;
    return false;
  }
  gCountdown = 0;
  gArmed = false;
  return true;
}

// The failure of Member: logged, remembered, returned. The caller has written its
// arguments after "PciIoFaultFilter: <member>".
EFI_STATUS Failed(PciIoMember Member) {
  gLastFault = Member;
  gLastStatus = FailureOf(Member);
  LogText(" -> failed on purpose 0x");
  LogHex(gLastStatus, 16);
  LogEnd();
  return gLastStatus;
}

void LogMember(PciIoMember Member) {
  LogText("PciIoFaultFilter: ");
  LogText(PciIoMemberName(Member));
}

void LogWord(const char *Name, UINT64 Value, bool Hex) {
  LogText(" ");
  LogText(Name);
  LogText(Hex ? "=0x" : "=");
  if (Hex)
    LogHex(Value, 0);
  else
    LogDecimal(Value);
}

void FillOnes(void *Buffer, UINTN Bytes) {
  if (Buffer == nullptr) return;
  auto *Out = static_cast<volatile UINT8 *>(Buffer);
  for (UINTN I = 0; I < Bytes; ++I) Out[I] = 0xFF;
}

// Bytes a read of Count units of Width fills: one unit for the fill widths, which read
// nothing into the buffer but the first unit's place.
UINTN ReadBytes(EFI_PCI_IO_PROTOCOL_WIDTH Width, UINTN Count) {
  const UINTN Unit = UINTN{1} << (static_cast<UINT32>(Width) & 3);
  if (Width >= EfiPciIoWidthFillUint8 && Width <= EfiPciIoWidthFillUint64) return Unit;
  return Unit * Count;
}

EFI_STATUS FailedAccess(PciIoMember Member, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 Bar,
                        UINT64 Offset, UINTN Count, void *ReadBuffer) {
  LogMember(Member);
  LogWord("width", Width, false);
  if (Member != PciIoMember::PciRead && Member != PciIoMember::PciWrite) LogWord("bar", Bar, false);
  LogWord("offset", Offset, true);
  LogWord("count", Count, false);
  if (ReadBuffer != nullptr && Width < EfiPciIoWidthMaximum) FillOnes(ReadBuffer, ReadBytes(Width, Count));
  return Failed(Member);
}

EFI_STATUS FailedPlain(PciIoMember Member) {
  LogMember(Member);
  return Failed(Member);
}

EFI_STATUS EFIAPI PollMem(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 Bar,
                          UINT64 Offset, UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64 *Result) {
  if (Fails(__builtin_return_address(0))) {
    FillOnes(Result, sizeof(*Result));
    return FailedAccess(PciIoMember::PollMem, Width, Bar, Offset, 1, nullptr);
  }
  return gBus->PollMem(gBus, Width, Bar, Offset, Mask, Value, Delay, Result);
}

EFI_STATUS EFIAPI PollIo(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 Bar,
                         UINT64 Offset, UINT64 Mask, UINT64 Value, UINT64 Delay, UINT64 *Result) {
  if (Fails(__builtin_return_address(0))) {
    FillOnes(Result, sizeof(*Result));
    return FailedAccess(PciIoMember::PollIo, Width, Bar, Offset, 1, nullptr);
  }
  return gBus->PollIo(gBus, Width, Bar, Offset, Mask, Value, Delay, Result);
}

EFI_STATUS EFIAPI MemRead(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 Bar,
                          UINT64 Offset, UINTN Count, VOID *Buffer) {
  if (Fails(__builtin_return_address(0))) return FailedAccess(PciIoMember::MemRead, Width, Bar, Offset, Count, Buffer);
  return gBus->Mem.Read(gBus, Width, Bar, Offset, Count, Buffer);
}

EFI_STATUS EFIAPI MemWrite(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 Bar,
                           UINT64 Offset, UINTN Count, VOID *Buffer) {
  if (Fails(__builtin_return_address(0))) return FailedAccess(PciIoMember::MemWrite, Width, Bar, Offset, Count, nullptr);
  return gBus->Mem.Write(gBus, Width, Bar, Offset, Count, Buffer);
}

EFI_STATUS EFIAPI IoRead(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 Bar,
                         UINT64 Offset, UINTN Count, VOID *Buffer) {
  if (Fails(__builtin_return_address(0))) return FailedAccess(PciIoMember::IoRead, Width, Bar, Offset, Count, Buffer);
  return gBus->Io.Read(gBus, Width, Bar, Offset, Count, Buffer);
}

EFI_STATUS EFIAPI IoWrite(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 Bar,
                          UINT64 Offset, UINTN Count, VOID *Buffer) {
  if (Fails(__builtin_return_address(0))) return FailedAccess(PciIoMember::IoWrite, Width, Bar, Offset, Count, nullptr);
  return gBus->Io.Write(gBus, Width, Bar, Offset, Count, Buffer);
}

EFI_STATUS EFIAPI PciRead(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                          UINTN Count, VOID *Buffer) {
  if (Fails(__builtin_return_address(0))) return FailedAccess(PciIoMember::PciRead, Width, 0, Offset, Count, Buffer);
  return gBus->Pci.Read(gBus, Width, Offset, Count, Buffer);
}

EFI_STATUS EFIAPI PciWrite(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                           UINTN Count, VOID *Buffer) {
  if (Fails(__builtin_return_address(0))) return FailedAccess(PciIoMember::PciWrite, Width, 0, Offset, Count, nullptr);
  return gBus->Pci.Write(gBus, Width, Offset, Count, Buffer);
}

EFI_STATUS EFIAPI CopyMem(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 DestBar,
                          UINT64 DestOffset, UINT8 SourceBar, UINT64 SourceOffset, UINTN Count) {
  if (Fails(__builtin_return_address(0))) {
    LogMember(PciIoMember::CopyMem);
    LogWord("width", Width, false);
    LogWord("bar", DestBar, false);
    LogWord("to", DestOffset, true);
    LogWord("from", SourceOffset, true);
    LogWord("count", Count, false);
    return Failed(PciIoMember::CopyMem);
  }
  return gBus->CopyMem(gBus, Width, DestBar, DestOffset, SourceBar, SourceOffset, Count);
}

EFI_STATUS EFIAPI Map(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_OPERATION Operation, VOID *Host,
                      UINTN *Bytes, EFI_PHYSICAL_ADDRESS *DeviceAddress, VOID **Mapping) {
  if (Fails(__builtin_return_address(0))) return FailedPlain(PciIoMember::Map);
  return gBus->Map(gBus, Operation, Host, Bytes, DeviceAddress, Mapping);
}

EFI_STATUS EFIAPI Unmap(EFI_PCI_IO_PROTOCOL *, VOID *Mapping) {
  if (Fails(__builtin_return_address(0))) return FailedPlain(PciIoMember::Unmap);
  return gBus->Unmap(gBus, Mapping);
}

EFI_STATUS EFIAPI AllocateBuffer(EFI_PCI_IO_PROTOCOL *, EFI_ALLOCATE_TYPE Type,
                                 EFI_MEMORY_TYPE MemoryType, UINTN Pages, VOID **Host,
                                 UINT64 Attributes) {
  if (Fails(__builtin_return_address(0))) return FailedPlain(PciIoMember::AllocateBuffer);
  return gBus->AllocateBuffer(gBus, Type, MemoryType, Pages, Host, Attributes);
}

EFI_STATUS EFIAPI FreeBuffer(EFI_PCI_IO_PROTOCOL *, UINTN Pages, VOID *Host) {
  if (Fails(__builtin_return_address(0))) return FailedPlain(PciIoMember::FreeBuffer);
  return gBus->FreeBuffer(gBus, Pages, Host);
}

EFI_STATUS EFIAPI Flush(EFI_PCI_IO_PROTOCOL *) {
  if (Fails(__builtin_return_address(0))) return FailedPlain(PciIoMember::Flush);
  return gBus->Flush(gBus);
}

EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL *, UINTN *Segment, UINTN *Bus, UINTN *Device,
                              UINTN *Function) {
  if (Fails(__builtin_return_address(0))) {
    FillOnes(Segment, sizeof(*Segment));
    FillOnes(Bus, sizeof(*Bus));
    FillOnes(Device, sizeof(*Device));
    FillOnes(Function, sizeof(*Function));
    return FailedPlain(PciIoMember::GetLocation);
  }
  return gBus->GetLocation(gBus, Segment, Bus, Device, Function);
}

constexpr const char *OperationNames[] = {"get", "set", "enable", "disable", "supported"};

EFI_STATUS EFIAPI Attributes(EFI_PCI_IO_PROTOCOL *, EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                             UINT64 Value, UINT64 *Result) {
  if (Fails(__builtin_return_address(0))) {
    LogMember(PciIoMember::Attributes);
    LogText(" ");
    LogText(Operation < EfiPciIoAttributeOperationMaximum ? OperationNames[Operation] : "?");
    LogWord("attributes", Value, true);
    FillOnes(Result, sizeof(*Result));
    return Failed(PciIoMember::Attributes);
  }
  return gBus->Attributes(gBus, Operation, Value, Result);
}

EFI_STATUS EFIAPI GetBarAttributes(EFI_PCI_IO_PROTOCOL *, UINT8 Bar, UINT64 *Supports,
                                   VOID **Resources) {
  if (Fails(__builtin_return_address(0))) {
    FillOnes(Supports, sizeof(*Supports));
    return FailedPlain(PciIoMember::GetBarAttributes);
  }
  return gBus->GetBarAttributes(gBus, Bar, Supports, Resources);
}

EFI_STATUS EFIAPI SetBarAttributes(EFI_PCI_IO_PROTOCOL *, UINT64 Value, UINT8 Bar, UINT64 *Offset,
                                   UINT64 *Length) {
  if (Fails(__builtin_return_address(0))) return FailedPlain(PciIoMember::SetBarAttributes);
  return gBus->SetBarAttributes(gBus, Value, Bar, Offset, Length);
}

// ---- the control ---------------------------------------------------------------------

void LogLocation(EFI_PCI_IO_PROTOCOL *PciIo) {
  UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
  (void)PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function);
  LogHex(Segment, 4);
  LogText(":");
  LogHex(Bus, 2);
  LogText(":");
  LogHex(Device, 2);
  LogText(".");
  LogHex(Function, 1);
}

EFI_STATUS EFIAPI Insert(PCI_IO_FAULT_FILTER_PROTOCOL *, EFI_HANDLE Controller, VOID *WatchedBase,
                         UINT64 WatchedSize) {
  if (gBus != nullptr) return EFI_ALREADY_STARTED;
  EFI_PCI_IO_PROTOCOL *Bus = nullptr;
  EFI_STATUS Status =
      gBS->HandleProtocol(Controller, &gEfiPciIoProtocolGuid, reinterpret_cast<VOID **>(&Bus));
  if (EFI_ERROR(Status)) return Status;
  gFilter = {PollMem,    PollIo,         {MemRead, MemWrite}, {IoRead, IoWrite},
             {PciRead, PciWrite},        CopyMem,             Map,
             Unmap,      AllocateBuffer, FreeBuffer,          Flush,
             GetLocation, Attributes,    GetBarAttributes,    SetBarAttributes,
             Bus->RomSize, Bus->RomImage};
  gWatchedBase = reinterpret_cast<UINTN>(WatchedBase);
  gWatchedEnd = gWatchedBase + WatchedSize;
  gArmed = false;
  gCounts = {};
  gLastFault = PciIoMember::None;
  // The members may be called from inside the reinstall (a driver connected again).
  gBus = Bus;
  gController = Controller;
  Status = gBS->ReinstallProtocolInterface(Controller, &gEfiPciIoProtocolGuid, Bus, &gFilter);
  LogText("PciIoFaultFilter: in front of the PCI I/O of ");
  LogLocation(Bus);
  LogText(": reinstall 0x");
  LogHex(Status, 16);
  LogEnd();
  if (EFI_ERROR(Status)) {
    gBus = nullptr;
    gController = nullptr;
  }
  return Status;
}

EFI_STATUS EFIAPI Remove(PCI_IO_FAULT_FILTER_PROTOCOL *) {
  if (gBus == nullptr) return EFI_NOT_STARTED;
  gArmed = false;
  const EFI_STATUS Status =
      gBS->ReinstallProtocolInterface(gController, &gEfiPciIoProtocolGuid, &gFilter, gBus);
  LogText("PciIoFaultFilter: the PCI I/O of ");
  LogLocation(gBus);
  LogText(" put back: reinstall 0x");
  LogHex(Status, 16);
  LogEnd();
  if (!EFI_ERROR(Status)) {
    gBus = nullptr;
    gController = nullptr;
  }
  return Status;
}

VOID EFIAPI Arm(PCI_IO_FAULT_FILTER_PROTOCOL *, UINT32 Countdown) {
  gCountdown = Countdown;
  gArmed = Countdown > 0;
}

UINT32 EFIAPI Disarm(PCI_IO_FAULT_FILTER_PROTOCOL *) {
  gArmed = false;
  return gCountdown;
}

PciIoMember EFIAPI LastFault(PCI_IO_FAULT_FILTER_PROTOCOL *, EFI_STATUS *Status) {
  if (Status != nullptr) *Status = gLastStatus;
  return gLastFault;
}

PciIoFaultFilterCounts EFIAPI Counts(PCI_IO_FAULT_FILTER_PROTOCOL *) { return gCounts; }

PCI_IO_FAULT_FILTER_PROTOCOL gControl = {Insert, Remove, Arm, Disarm, LastFault, Counts};
EFI_HANDLE gImage;

// Nothing of the filter may stay behind: the bus's interface goes back first, and
// while it cannot, the filter stays loaded.
EFI_STATUS EFIAPI FilterUnload(EFI_HANDLE) {
  if (gBus != nullptr) {
    const EFI_STATUS Status = Remove(&gControl);
    if (EFI_ERROR(Status)) return Status;
  }
  const EFI_STATUS Status =
      gBS->UninstallProtocolInterface(gImage, &PciIoFaultFilterProtocolGuid, &gControl);
  if (EFI_ERROR(Status)) return Status;
  LogText("PciIoFaultFilter: unloaded");
  LogEnd();
  return EFI_SUCCESS;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI PciIoFaultFilterEntry(EFI_HANDLE ImageHandle,
                                                   EFI_SYSTEM_TABLE *SystemTable) {
  gBS = SystemTable->BootServices;
  gImage = ImageHandle;
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                          reinterpret_cast<VOID **>(&Image));
  if (EFI_ERROR(Status)) return Status;
  Status = gBS->InstallProtocolInterface(&gImage, &PciIoFaultFilterProtocolGuid,
                                         EFI_NATIVE_INTERFACE, &gControl);
  if (EFI_ERROR(Status)) return Status;
  Image->Unload = FilterUnload;
  LogText("PciIoFaultFilter: loaded");
  LogEnd();
  return EFI_SUCCESS;
}
