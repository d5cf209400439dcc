/*
 * Models one PCI function behind EFI_PCI_IO_PROTOCOL. The static entries in PciIoEntries recover
 * the controller from the protocol pointer and forward to member functions, and each of those
 * first appends a PciIoCall to Log, then consults the injected-failure plan, then checks its
 * arguments. Memory and I/O accesses are resolved through a BAR or the pass-through BAR to a bus
 * address and carried out one element at a time on the platform's memory or port bus.
 * Configuration accesses use the controller's own Config bytes. Attribute changes are mirrored
 * into the command register, and tests read calls back through CallsOf and AttributeCalls.
 */
#include "PciController.h"

#include <cstddef>
#include <cstring>

#include "Platform.h"

namespace sim {

namespace {

// Configuration accesses must end within these 256 bytes, and pass-through I/O ranges must end
// within the 64 KiB port space.
constexpr UINT64 ConfigSpaceSize = 256;
constexpr UINT64 IoSpaceSize = 0x10000;

// UEFI widths come in groups of four (plain, FIFO, fill), each ordered 8, 16, 32, 64 bits, so the
// low two bits give log2 of the size; EfiPciIoWidthFifoUint32 gives 1 << 2 = 4 bytes.
UINT8 ElementSize(EFI_PCI_IO_PROTOCOL_WIDTH Width) { return static_cast<UINT8>(1u << (Width & 3)); }
bool IsFifo(EFI_PCI_IO_PROTOCOL_WIDTH Width) {
  return Width >= EfiPciIoWidthFifoUint8 && Width <= EfiPciIoWidthFifoUint64;
}
bool IsFill(EFI_PCI_IO_PROTOCOL_WIDTH Width) {
  return Width >= EfiPciIoWidthFillUint8 && Width <= EfiPciIoWidthFillUint64;
}
// A FIFO access stays on one address, a fill keeps reading or writing one buffer element.
UINT64 AddressStride(EFI_PCI_IO_PROTOCOL_WIDTH Width) { return IsFifo(Width) ? 0 : ElementSize(Width); }
UINTN BufferStride(EFI_PCI_IO_PROTOCOL_WIDTH Width) { return IsFill(Width) ? 0 : ElementSize(Width); }
// Bytes of the target that an access covers.
UINT64 AddressSpan(EFI_PCI_IO_PROTOCOL_WIDTH Width, UINTN Count) {
  // Zero elements cover nothing, and a FIFO covers one element however many it moves: five FIFO
  // 16-bit elements span 2 bytes, five plain 32-bit ones span 20.
  if (Count == 0) return 0;
  return AddressStride(Width) == 0 ? ElementSize(Width) : static_cast<UINT64>(Count) * ElementSize(Width);
}
UINTN BufferSpan(EFI_PCI_IO_PROTOCOL_WIDTH Width, UINTN Count) {
  // Same rule for the caller's buffer: a fill of any count uses only its first element.
  if (Count == 0) return 0;
  return BufferStride(Width) == 0 ? ElementSize(Width) : Count * ElementSize(Width);
}

// Copies Size bytes into the start of a zeroed UINT64, so the bytes not copied read as 0.
UINT64 LoadElement(const UINT8 *From, UINT8 Size) {
  UINT64 Value = 0;
  std::memcpy(&Value, From, Size);
  return Value;
}
// Writes only the first Size bytes of Value and leaves the bytes after them in To untouched.
void StoreElement(UINT8 *To, UINT8 Size, UINT64 Value) { std::memcpy(To, &Value, Size); }

// Header bytes that hardware does not let software change: IDs, revision and class code.
bool IsReadOnlyConfigByte(UINT64 Offset) { return Offset < 0x04 || (Offset >= 0x08 && Offset < 0x0C); }

}  // namespace

const char *PciIoFunctionName(PciIoFunction F) {
  static const char *const Names[] = {
      "PollMem", "PollIo",   "Mem.Read",       "Mem.Write",  "Io.Read",       "Io.Write",
      "Pci.Read", "Pci.Write", "CopyMem",      "Map",        "Unmap",         "AllocateBuffer",
      "FreeBuffer", "Flush", "GetLocation",    "Attributes", "GetBarAttributes",
      "SetBarAttributes"};
  // The names must follow the order of PciIoFunction; the assertion catches a count mismatch but
  // not a reordering.
  static_assert(sizeof(Names) / sizeof(Names[0]) == static_cast<unsigned>(PciIoFunction::Count));
  return Names[static_cast<unsigned>(F)];
}

// The protocol's table entries: each finds its model from the instance pointer.
struct PciIoEntries {
  // Unmodelled entries are logged and return EFI_UNSUPPORTED unless a failure is injected.
  static EFI_STATUS EFIAPI PollMem(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8,
                                   UINT64, UINT64, UINT64, UINT64, UINT64 *) {
    return PciController::From(This).DoUnmodelled(PciIoFunction::PollMem);
  }
  static EFI_STATUS EFIAPI PollIo(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH, UINT8,
                                  UINT64, UINT64, UINT64, UINT64, UINT64 *) {
    return PciController::From(This).DoUnmodelled(PciIoFunction::PollIo);
  }
  // The memory and I/O entries differ only in function tag, space and direction, and all four go
  // through Access.
  static EFI_STATUS EFIAPI MemRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                   UINT8 Bar, UINT64 Offset, UINTN Count, VOID *Buffer) {
    return PciController::From(This).Access(PciIoFunction::MemRead, PciController::Space::Memory,
                                            false, Width, Bar, Offset, Count, Buffer);
  }
  static EFI_STATUS EFIAPI MemWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                    UINT8 Bar, UINT64 Offset, UINTN Count, VOID *Buffer) {
    return PciController::From(This).Access(PciIoFunction::MemWrite, PciController::Space::Memory,
                                            true, Width, Bar, Offset, Count, Buffer);
  }
  static EFI_STATUS EFIAPI IoRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                  UINT8 Bar, UINT64 Offset, UINTN Count, VOID *Buffer) {
    return PciController::From(This).Access(PciIoFunction::IoRead, PciController::Space::Io, false,
                                            Width, Bar, Offset, Count, Buffer);
  }
  static EFI_STATUS EFIAPI IoWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                   UINT8 Bar, UINT64 Offset, UINTN Count, VOID *Buffer) {
    return PciController::From(This).Access(PciIoFunction::IoWrite, PciController::Space::Io, true,
                                            Width, Bar, Offset, Count, Buffer);
  }
  // Configuration reads and writes use the controller's own Config bytes, not a bus.
  static EFI_STATUS EFIAPI PciRead(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                   UINT32 Offset, UINTN Count, VOID *Buffer) {
    return PciController::From(This).ConfigAccess(false, Width, Offset, Count, Buffer);
  }
  static EFI_STATUS EFIAPI PciWrite(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                    UINT32 Offset, UINTN Count, VOID *Buffer) {
    return PciController::From(This).ConfigAccess(true, Width, Offset, Count, Buffer);
  }
  static EFI_STATUS EFIAPI CopyMem(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                                   UINT8 DestBar, UINT64 DestOffset, UINT8 SrcBar,
                                   UINT64 SrcOffset, UINTN Count) {
    return PciController::From(This).DoCopyMem(Width, DestBar, DestOffset, SrcBar, SrcOffset, Count);
  }
  static EFI_STATUS EFIAPI Map(EFI_PCI_IO_PROTOCOL *This, EFI_PCI_IO_PROTOCOL_OPERATION, VOID *,
                               UINTN *, EFI_PHYSICAL_ADDRESS *, VOID **) {
    return PciController::From(This).DoUnmodelled(PciIoFunction::Map);
  }
  static EFI_STATUS EFIAPI Unmap(EFI_PCI_IO_PROTOCOL *This, VOID *) {
    return PciController::From(This).DoUnmodelled(PciIoFunction::Unmap);
  }
  static EFI_STATUS EFIAPI AllocateBuffer(EFI_PCI_IO_PROTOCOL *This, EFI_ALLOCATE_TYPE,
                                          EFI_MEMORY_TYPE, UINTN, VOID **, UINT64) {
    return PciController::From(This).DoUnmodelled(PciIoFunction::AllocateBuffer);
  }
  static EFI_STATUS EFIAPI FreeBuffer(EFI_PCI_IO_PROTOCOL *This, UINTN, VOID *) {
    return PciController::From(This).DoUnmodelled(PciIoFunction::FreeBuffer);
  }
  static EFI_STATUS EFIAPI Flush(EFI_PCI_IO_PROTOCOL *This) {
    PciController &Self = PciController::From(This);
    // Flush only logs and succeeds unless the failure plan for Flush replaces Status.
    PciIoCall &Call = Self.Record(PciIoFunction::Flush, EfiPciIoWidthUint8);
    EFI_STATUS Status = EFI_SUCCESS;
    Self.ShouldFail(PciIoFunction::Flush, &Status);
    return Call.Status = Status;
  }
  static EFI_STATUS EFIAPI GetLocation(EFI_PCI_IO_PROTOCOL *This, UINTN *Segment, UINTN *Bus,
                                       UINTN *Device, UINTN *Function) {
    return PciController::From(This).DoGetLocation(Segment, Bus, Device, Function);
  }
  static EFI_STATUS EFIAPI Attributes(EFI_PCI_IO_PROTOCOL *This,
                                      EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                      UINT64 Attributes, UINT64 *Result) {
    return PciController::From(This).DoAttributes(Operation, Attributes, Result);
  }
  static EFI_STATUS EFIAPI GetBarAttributes(EFI_PCI_IO_PROTOCOL *This, UINT8, UINT64 *, VOID **) {
    return PciController::From(This).DoUnmodelled(PciIoFunction::GetBarAttributes);
  }
  static EFI_STATUS EFIAPI SetBarAttributes(EFI_PCI_IO_PROTOCOL *This, UINT64, UINT8, UINT64 *,
                                            UINT64 *) {
    return PciController::From(This).DoUnmodelled(PciIoFunction::SetBarAttributes);
  }
};

PciController::PciController(UINT8 Device, UINT8 Function)
    : DeviceNumber(Device), FunctionNumber(Function) {
  // The entries follow the protocol's member order, and the trailing 0 and nullptr are RomSize and
  // RomImage, which SetRom fills in.
  Instance.Protocol = {PciIoEntries::PollMem,
                       PciIoEntries::PollIo,
                       {PciIoEntries::MemRead, PciIoEntries::MemWrite},
                       {PciIoEntries::IoRead, PciIoEntries::IoWrite},
                       {PciIoEntries::PciRead, PciIoEntries::PciWrite},
                       PciIoEntries::CopyMem,
                       PciIoEntries::Map,
                       PciIoEntries::Unmap,
                       PciIoEntries::AllocateBuffer,
                       PciIoEntries::FreeBuffer,
                       PciIoEntries::Flush,
                       PciIoEntries::GetLocation,
                       PciIoEntries::Attributes,
                       PciIoEntries::GetBarAttributes,
                       PciIoEntries::SetBarAttributes,
                       0,
                       nullptr};
  // From reads Owner back to find the controller, so it must point to this object.
  Instance.Owner = this;
  // Default IDs; tests can replace them with SetIds.
  SetIds(0x1234, 0x1111);
  // PciRoot(0): ACPI node with _HID PNP0A03 (EISA-compressed), _UID 0.
  Path = {ACPI_DEVICE_PATH, 0x01, 12, 0, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0,
          // Pci(Device, Function)
          HARDWARE_DEVICE_PATH, HW_PCI_DP, 6, 0, Function, Device,
          END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0};
}

PciController &PciController::From(EFI_PCI_IO_PROTOCOL *This) {
  // The assertion guarantees the protocol sits at offset 0 of Embedded, so the protocol pointer a
  // driver passes in is also the Embedded pointer, and its Owner field can be read from it.
  static_assert(offsetof(Embedded, Protocol) == 0);
  return *reinterpret_cast<Embedded *>(This)->Owner;
}

// The device path goes on a new handle first, then PCI I/O is added to that same handle; setting
// Owner makes later bus accesses go to this platform.
EFI_HANDLE PciController::Install(Platform &P) {
  Owner = &P;
  InstalledOn = P.Handles().Install(nullptr, gEfiDevicePathProtocolGuid, DevicePath());
  P.Handles().Install(InstalledOn, gEfiPciIoProtocolGuid, Protocol());
  return InstalledOn;
}

// Writes the class code bytes directly, bypassing the read-only rule that PciWrite applies.
void PciController::SetClassCode(UINT8 BaseClass, UINT8 SubClass, UINT8 ProgrammingInterface) {
  Config[0x09] = ProgrammingInterface;
  Config[0x0A] = SubClass;
  Config[0x0B] = BaseClass;
}

void PciController::SetIds(UINT16 VendorId, UINT16 DeviceId) {
  StoreElement(&Config[0], 2, VendorId);
  StoreElement(&Config[2], 2, DeviceId);
}

// Bars is keyed by index, so setting the same index again replaces that BAR.
void PciController::SetBar(UINT8 Index, bool IsIo, UINT64 Base, UINT64 Length) {
  Bars[Index] = {IsIo, Base, Length};
}

void PciController::SetRom(VOID *Image, UINT64 Size) {
  Instance.Protocol.RomImage = Image;
  Instance.Protocol.RomSize = Size;
}

// Nth counts from the calls already made and is matched after ShouldFail's pre-increment: with 3
// calls done, Nth 1 fails the 4th call and Nth 2 the 5th. Each such entry fires once, and later
// calls behave normally again.
void PciController::FailCall(PciIoFunction F, UINTN Nth, EFI_STATUS Status) {
  Failure &Fail = Failures[static_cast<unsigned>(F)];
  Fail.Once[Fail.Calls + Nth] = Status;
}

// Every call from number Calls + Nth onward fails with Status; a From of 0 means no standing
// failure.
void PciController::FailCallsFrom(PciIoFunction F, UINTN Nth, EFI_STATUS Status) {
  Failure &Fail = Failures[static_cast<unsigned>(F)];
  Fail.From = Fail.Calls + Nth;
  Fail.FromStatus = Status;
}

// A per-operation plan for Attributes, counted separately for each operation and checked alongside
// the plan for the function as a whole.
void PciController::FailAttributeOperation(EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                           UINTN Nth, EFI_STATUS Status) {
  Failure &Fail = AttributeFailures[Operation];
  Fail.Once[Fail.Calls + Nth] = Status;
}

// Clears planned failures but keeps the call counters, so later plans still count from the calls
// already made.
void PciController::ClearFailures() {
  for (Failure &Fail : Failures) {
    Fail.Once.clear();
    Fail.From = 0;
  }
  for (auto &[Operation, Fail] : AttributeFailures) {
    Fail.Once.clear();
    Fail.From = 0;
  }
}

// Every consulted call advances Calls whether or not it fails, and a one-time failure for this
// call number wins over a standing From failure.
bool PciController::ShouldFail(Failure &F, EFI_STATUS *Status) {
  const UINTN Call = ++F.Calls;
  if (auto It = F.Once.find(Call); It != F.Once.end()) {
    *Status = It->second;
    return true;
  }
  if (F.From != 0 && Call >= F.From) {
    *Status = F.FromStatus;
    return true;
  }
  return false;
}

// Returns copies, in call order, of each logged call of F.
std::vector<PciIoCall> PciController::CallsOf(PciIoFunction F) const {
  std::vector<PciIoCall> Result;
  for (const PciIoCall &Call : Log)
    if (Call.Function == F) Result.push_back(Call);
  return Result;
}

std::vector<std::pair<EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION, UINT64>>
PciController::AttributeCalls() const {
  std::vector<std::pair<EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION, UINT64>> Result;
  for (const PciIoCall &Call : Log)
    if (Call.Function == PciIoFunction::Attributes) Result.emplace_back(Call.Operation, Call.Attributes);
  return Result;
}

// The returned reference points into Log and stays valid only until Log grows; the access members
// keep the index instead and reach the entry through Log[Index].
PciIoCall &PciController::Record(PciIoFunction F, EFI_PCI_IO_PROTOCOL_WIDTH Width) {
  PciIoCall Call{};
  Call.Function = F;
  Call.Width = Width;
  Call.Status = EFI_SUCCESS;
  Log.push_back(Call);
  return Log.back();
}

// Accesses go to the platform the controller was installed on, and to Platform::Current() before
// Install.
Platform &PciController::Bus() { return Owner != nullptr ? *Owner : Platform::Current(); }

EFI_STATUS PciController::Resolve(Space S, UINT8 BarIndex, UINT64 Offset, UINT64 Span,
                                  UINT64 *Address) {
  // With the pass-through BAR, Offset is the bus address itself. The range must first fit its
  // space (an I/O range must end by 0x10000, so Offset 0xFFFE passes with Span 2 and is
  // EFI_UNSUPPORTED with Span 4), then lie in the memory or I/O window, else
  // EFI_INVALID_PARAMETER. The checks subtract rather than add, so Offset + Span is never formed.
  if (BarIndex == EFI_PCI_IO_PASS_THROUGH_BAR) {
    const UINT64 Limit = S == Space::Io ? IoSpaceSize : ~0ULL;
    if (Offset > Limit || Span > Limit - Offset) return EFI_UNSUPPORTED;
    const UINT64 WindowBase = S == Space::Memory ? MemoryWindowBase : IoWindowBase;
    const UINT64 WindowLimit = S == Space::Memory ? MemoryWindowLimit : IoWindowLimit;
    if (Offset < WindowBase || Offset > WindowLimit || Span > WindowLimit - Offset)
      return EFI_INVALID_PARAMETER;
    *Address = Offset;
    return EFI_SUCCESS;
  }
  // Otherwise the BAR must exist and be of the requested space, and the range must lie within its
  // Length: with Length 0x1000, Offset 0xFFC passes with Span 4 and fails with Span 8.
  auto It = Bars.find(BarIndex);
  if (It == Bars.end() || It->second.IsIo != (S == Space::Io)) return EFI_UNSUPPORTED;
  if (Offset > It->second.Length || Span > It->second.Length - Offset) return EFI_UNSUPPORTED;
  *Address = It->second.Base + Offset;
  return EFI_SUCCESS;
}

// I/O addresses are cut to a 16-bit port number; Resolve keeps pass-through I/O ranges below
// 0x10000.
UINT64 PciController::BusRead(Space S, UINT64 Address, UINT8 Size) {
  if (S == Space::Io) return Bus().Ports().Read(static_cast<UINT16>(Address), Size);
  return Bus().Memory().Read(Address, Size);
}

void PciController::BusWrite(Space S, UINT64 Address, UINT8 Size, UINT64 Value) {
  if (S == Space::Io)
    Bus().Ports().Write(static_cast<UINT16>(Address), Size, static_cast<UINT32>(Value));
  else
    Bus().Memory().Write(Address, Size, Value);
}

EFI_STATUS PciController::Access(PciIoFunction F, Space S, bool Write,
                                 EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 BarIndex, UINT64 Offset,
                                 UINTN Count, VOID *Buffer) {
  // The call is logged before any check, so failed and rejected calls appear in Log too; Finish
  // stores the final status in that entry and returns it.
  const size_t Index = Log.size();
  Record(F, Width);
  auto Finish = [&](EFI_STATUS Status) { return Log[Index].Status = Status; };
  Log[Index].BarIndex = BarIndex;
  Log[Index].Offset = Offset;
  Log[Index].Count = Count;

  EFI_STATUS Status;
  // An injected failure is returned before the argument checks, so it applies even to otherwise
  // invalid calls.
  if (ShouldFail(F, &Status)) return Finish(Status);
  if (Width >= EfiPciIoWidthMaximum || Buffer == nullptr) return Finish(EFI_INVALID_PARAMETER);
  const UINT8 Size = ElementSize(Width);
  // I/O space has no 64-bit accesses.
  if (S == Space::Io && Size == 8) return Finish(EFI_INVALID_PARAMETER);
  UINT64 Address;
  // The span covers the whole target range, so a FIFO is checked for one element only.
  Status = Resolve(S, BarIndex, Offset, AddressSpan(Width, Count), &Address);
  if (EFI_ERROR(Status)) return Finish(Status);

  auto *Bytes = static_cast<UINT8 *>(Buffer);
  // Written data is logged before the bus sees it and read data after the loop, so Data holds the
  // caller's buffer bytes either way; for a fill that is a single element.
  if (Write) Log[Index].Data.assign(Bytes, Bytes + BufferSpan(Width, Count));
  for (UINTN I = 0; I < Count; ++I) {
    // The target advances by 0 for a FIFO and the element by 0 for a fill: a 3-element 16-bit fill
    // write at 0x100 puts the buffer's first element at 0x100, 0x102 and 0x104.
    const UINT64 Target = Address + I * AddressStride(Width);
    UINT8 *Element = Bytes + I * BufferStride(Width);
    if (Write)
      BusWrite(S, Target, Size, LoadElement(Element, Size));
    else
      StoreElement(Element, Size, BusRead(S, Target, Size));
  }
  if (!Write) Log[Index].Data.assign(Bytes, Bytes + BufferSpan(Width, Count));
  return Finish(EFI_SUCCESS);
}

EFI_STATUS PciController::ConfigAccess(bool Write, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                                       UINTN Count, VOID *Buffer) {
  const PciIoFunction F = Write ? PciIoFunction::PciWrite : PciIoFunction::PciRead;
  const size_t Index = Log.size();
  Record(F, Width);
  auto Finish = [&](EFI_STATUS Status) { return Log[Index].Status = Status; };
  Log[Index].Offset = Offset;
  Log[Index].Count = Count;

  EFI_STATUS Status;
  if (ShouldFail(F, &Status)) return Finish(Status);
  if (Width >= EfiPciIoWidthMaximum || Buffer == nullptr) return Finish(EFI_INVALID_PARAMETER);
  // Offset must be a multiple of the element size, so 0x06 with a 32-bit width is EFI_UNSUPPORTED.
  const UINT8 Size = ElementSize(Width);
  // Configuration cycles are naturally aligned and stay inside the function's 256 bytes.
  if (Offset % Size != 0) return Finish(EFI_UNSUPPORTED);
  // Offset 0xFC with two 32-bit elements spans 8 bytes, past 256, and is EFI_UNSUPPORTED.
  const UINT64 Span = AddressSpan(Width, Count);
  if (Offset > ConfigSpaceSize || Span > ConfigSpaceSize - Offset) return Finish(EFI_UNSUPPORTED);

  auto *Bytes = static_cast<UINT8 *>(Buffer);
  if (Write) Log[Index].Data.assign(Bytes, Bytes + BufferSpan(Width, Count));
  for (UINTN I = 0; I < Count; ++I) {
    const UINT64 Target = Offset + I * AddressStride(Width);
    UINT8 *Element = Bytes + I * BufferStride(Width);
    // Writes skip the ID, revision and class code bytes one byte at a time, still returning
    // success: a 32-bit write at 0x08 changes nothing, one at 0x04 changes command and status.
    if (Write) {
      for (UINT8 B = 0; B < Size; ++B)
        if (!IsReadOnlyConfigByte(Target + B)) Config[Target + B] = Element[B];
    } else {
      // Reads copy straight from Config, so bytes set by SetIds, SetClassCode and ApplyCommandBits
      // show up here.
      std::memcpy(Element, &Config[Target], Size);
    }
  }
  if (!Write) Log[Index].Data.assign(Bytes, Bytes + BufferSpan(Width, Count));
  return Finish(EFI_SUCCESS);
}

void PciController::ApplyCommandBits() {
  // Command register: bit 0 I/O space, bit 1 memory space, bit 2 bus master.
  UINT16 Command = CommandRegister() & ~0x7u;
  if (EnabledAttributes & EFI_PCI_IO_ATTRIBUTE_IO) Command |= 0x1;
  if (EnabledAttributes & EFI_PCI_IO_ATTRIBUTE_MEMORY) Command |= 0x2;
  if (EnabledAttributes & EFI_PCI_IO_ATTRIBUTE_BUS_MASTER) Command |= 0x4;
  StoreElement(&Config[4], 2, Command);
}

EFI_STATUS PciController::DoAttributes(EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation,
                                       UINT64 Attributes, UINT64 *Result) {
  const size_t Index = Log.size();
  Record(PciIoFunction::Attributes, EfiPciIoWidthUint8);
  auto Finish = [&](EFI_STATUS Status) { return Log[Index].Status = Status; };
  Log[Index].Operation = Operation;
  Log[Index].Attributes = Attributes;
  Log[Index].ResultGiven = Result != nullptr;

  EFI_STATUS Status = EFI_SUCCESS, OperationStatus = EFI_SUCCESS;
  // Both plans are consulted before either is acted on, so each call advances both counters, and a
  // failure of the whole function takes precedence over one for the operation.
  const bool FailFunction = ShouldFail(PciIoFunction::Attributes, &Status);
  const bool FailOperation = ShouldFail(AttributeFailures[Operation], &OperationStatus);
  if (FailFunction) return Finish(Status);
  if (FailOperation) return Finish(OperationStatus);

  switch (Operation) {
    case EfiPciIoAttributeOperationGet:
    case EfiPciIoAttributeOperationSupported:
      // Get and Supported need Result; the other operations ignore it.
      if (Result == nullptr) return Finish(EFI_INVALID_PARAMETER);
      *Result = Operation == EfiPciIoAttributeOperationGet ? EnabledAttributes : SupportedAttributes;
      return Finish(EFI_SUCCESS);
    case EfiPciIoAttributeOperationSet:
    case EfiPciIoAttributeOperationEnable:
    case EfiPciIoAttributeOperationDisable:
      // Bits outside SupportedAttributes fail the call unless DropUnsupportedAttributes is set, in
      // which case they are cleared: with IO and MEMORY supported, Enable of IO and BUS_MASTER
      // enables IO only.
      if ((Attributes & ~SupportedAttributes) != 0) {
        if (!DropUnsupportedAttributes) return Finish(EFI_UNSUPPORTED);
        Attributes &= SupportedAttributes;
      }
      if (Operation == EfiPciIoAttributeOperationSet)
        EnabledAttributes = Attributes;
      else if (Operation == EfiPciIoAttributeOperationEnable)
        EnabledAttributes |= Attributes;
      else
        EnabledAttributes &= ~Attributes;
      // The command register follows every successful Set, Enable or Disable.
      ApplyCommandBits();
      return Finish(EFI_SUCCESS);
    // Any other operation is rejected and leaves the attributes unchanged.
    default:
      return Finish(EFI_INVALID_PARAMETER);
  }
}

EFI_STATUS PciController::DoCopyMem(EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 DestBarIndex,
                                    UINT64 DestOffset, UINT8 SrcBarIndex, UINT64 SrcOffset,
                                    UINTN Count) {
  const size_t Index = Log.size();
  Record(PciIoFunction::CopyMem, Width);
  auto Finish = [&](EFI_STATUS Status) { return Log[Index].Status = Status; };
  Log[Index].BarIndex = DestBarIndex;
  Log[Index].Offset = DestOffset;
  Log[Index].SourceBarIndex = SrcBarIndex;
  Log[Index].SourceOffset = SrcOffset;
  Log[Index].Count = Count;

  EFI_STATUS Status;
  if (ShouldFail(PciIoFunction::CopyMem, &Status)) return Finish(Status);
  // A copy moves elements from one range to another: only the plain widths make sense.
  if (Width > EfiPciIoWidthUint64) return Finish(EFI_INVALID_PARAMETER);
  // Both ranges are checked with the same span, in memory space only.
  const UINT8 Size = ElementSize(Width);
  const UINT64 Span = AddressSpan(Width, Count);
  UINT64 Destination, Source;
  Status = Resolve(Space::Memory, DestBarIndex, DestOffset, Span, &Destination);
  if (EFI_ERROR(Status)) return Finish(Status);
  Status = Resolve(Space::Memory, SrcBarIndex, SrcOffset, Span, &Source);
  if (EFI_ERROR(Status)) return Finish(Status);

  // With the destination above an overlapping source, copy from the top down so that
  // no element is overwritten before it has been read.
  const bool Backward = Destination > Source && Destination < Source + Span;
  for (UINTN Step = 0; Step < Count; ++Step) {
    const UINTN I = Backward ? Count - 1 - Step : Step;
    BusWrite(Space::Memory, Destination + I * Size, Size,
             BusRead(Space::Memory, Source + I * Size, Size));
  }
  return Finish(EFI_SUCCESS);
}

EFI_STATUS PciController::DoGetLocation(UINTN *Segment, UINTN *BusNumber, UINTN *Device,
                                        UINTN *Function) {
  const size_t Index = Log.size();
  Record(PciIoFunction::GetLocation, EfiPciIoWidthUint8);
  EFI_STATUS Status;
  // An injected failure is returned before the pointer checks.
  if (ShouldFail(PciIoFunction::GetLocation, &Status)) return Log[Index].Status = Status;
  // Segment and bus are always reported as 0; device and function come from the constructor.
  if (Segment == nullptr || BusNumber == nullptr || Device == nullptr || Function == nullptr)
    return Log[Index].Status = EFI_INVALID_PARAMETER;
  *Segment = 0;
  *BusNumber = 0;
  *Device = DeviceNumber;
  *Function = FunctionNumber;
  // The log entry keeps the EFI_SUCCESS that Record stored.
  return EFI_SUCCESS;
}

// Unmodelled functions return EFI_UNSUPPORTED by default, and an injected failure changes only
// which status comes back.
EFI_STATUS PciController::DoUnmodelled(PciIoFunction F) {
  PciIoCall &Call = Record(F, EfiPciIoWidthUint8);
  EFI_STATUS Status = EFI_UNSUPPORTED;
  ShouldFail(F, &Status);
  return Call.Status = Status;
}

}  // namespace sim
