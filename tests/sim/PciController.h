// Model of one PCI function as the PCI bus driver presents it: a handle with the
// function's device path (PciRoot(0)/Pci(Device,Function)) and an EFI_PCI_IO_PROTOCOL.
// Configuration space is 256 bytes the test arranges; attributes keep a supported and
// an enabled set; I/O and memory accesses go through the pass-through BAR (0xFF) or a
// BAR the test declares, to the platform's port and memory buses. Every call is
// recorded; Pci.Read, Attributes and the other functions can be made to fail.
#pragma once
#include <map>
#include <vector>

#include "Protocol/PciIo.h"
#include "Uefi/DevicePath.h"

namespace sim {

class Platform;

enum class PciIoFunction : unsigned {
  PollMem,
  PollIo,
  MemRead,
  MemWrite,
  IoRead,
  IoWrite,
  PciRead,
  PciWrite,
  CopyMem,
  Map,
  Unmap,
  AllocateBuffer,
  FreeBuffer,
  Flush,
  GetLocation,
  Attributes,
  GetBarAttributes,
  SetBarAttributes,
  Count
};
const char *PciIoFunctionName(PciIoFunction F);

struct PciIoCall {
  PciIoFunction Function;
  EFI_PCI_IO_PROTOCOL_WIDTH Width;
  UINT8 BarIndex;        // destination BAR for CopyMem
  UINT64 Offset;         // destination offset for CopyMem
  UINT8 SourceBarIndex;  // CopyMem
  UINT64 SourceOffset;   // CopyMem
  UINTN Count;
  EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation;  // Attributes
  UINT64 Attributes;                                  // Attributes: the argument
  bool ResultGiven;                                   // Attributes: Result was not null
  std::vector<UINT8> Data;  // bytes written (writes) or returned (reads), on success
  EFI_STATUS Status;
};

class PciController {
 public:
  // Class code and the rest of the header default to zero; the vendor ID is set to a
  // non-0xFFFF value so the function reads as present.
  explicit PciController(UINT8 Device = 1, UINT8 Function = 0);
  PciController(const PciController &) = delete;
  PciController &operator=(const PciController &) = delete;

  // Publishes the device path and PCI I/O on a new handle of the platform; returns it.
  EFI_HANDLE Install(Platform &P);
  EFI_HANDLE Handle() const { return InstalledOn; }
  EFI_PCI_IO_PROTOCOL *Protocol() { return &Instance.Protocol; }
  // The model behind an instance pointer that this class handed out.
  static PciController &From(EFI_PCI_IO_PROTOCOL *This);

  // ---- Configuration space
  UINT8 Config[256] = {};
  void SetClassCode(UINT8 BaseClass, UINT8 SubClass, UINT8 ProgrammingInterface = 0);
  void SetIds(UINT16 VendorId, UINT16 DeviceId);
  UINT16 CommandRegister() const { return static_cast<UINT16>(Config[4] | (Config[5] << 8)); }

  // The device path as installed: PciRoot(0)/Pci(Device,Function)/End.
  EFI_DEVICE_PATH_PROTOCOL *DevicePath() {
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Path.data());
  }
  const std::vector<UINT8> &DevicePathBytes() const { return Path; }

  // ---- Attributes. Get answers the enabled set, Supported the supported one (both
  // refuse a null Result); Set makes the enabled set exactly its argument. Enable,
  // Disable and Set with a bit outside SupportedAttributes fail with EFI_UNSUPPORTED and
  // change nothing, as the protocol allows; with DropUnsupportedAttributes they leave
  // such bits out and succeed instead, as some PCI bus drivers do. Enabling I/O, memory
  // or bus master also sets the matching bit of the command register.
  bool DropUnsupportedAttributes = false;
  UINT64 SupportedAttributes = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY |
                               EFI_PCI_IO_ATTRIBUTE_BUS_MASTER |
                               EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY | EFI_PCI_IO_ATTRIBUTE_VGA_IO |
                               EFI_PCI_IO_ATTRIBUTE_VGA_PALETTE_IO;
  UINT64 EnabledAttributes = 0;

  // ---- BARs other than the pass-through one: offsets are relative to Base and must
  // stay inside Length.
  void SetBar(UINT8 Index, bool IsIo, UINT64 Base, UINT64 Length);

  // ---- The root bridge's memory window. Some firmware accepts pass-through memory
  // accesses (Mem.Read, Mem.Write, CopyMem) only inside its root bridge's MMIO window,
  // [Base, Limit), and refuses the rest, the legacy VGA window included, with
  // EFI_INVALID_PARAMETER; nothing reaches the bus then. Until this is called every
  // address is accepted.
  void RefusePassThroughMemoryOutside(UINT64 Base, UINT64 Limit) {
    MemoryWindowBase = Base;
    MemoryWindowLimit = Limit;
  }
  // The same for pass-through I/O (Io.Read, Io.Write): a root bridge that does not
  // forward the legacy VGA ports takes port accesses only inside its I/O window,
  // [Base, Limit), and refuses the rest, 0x3C0-0x3DF included, with
  // EFI_INVALID_PARAMETER; nothing reaches the bus then.
  void RefusePassThroughIoOutside(UINT64 Base, UINT64 Limit) {
    IoWindowBase = Base;
    IoWindowLimit = Limit;
  }

  // ---- Option ROM image as the bus driver found it.
  void SetRom(VOID *Image, UINT64 Size);

  // ---- Failure injection. Nth counts calls of the function (or of the attribute
  // operation) from the next one; the failing call changes nothing and is recorded.
  void FailCall(PciIoFunction F, UINTN Nth = 1, EFI_STATUS Status = EFI_DEVICE_ERROR);
  void FailCallsFrom(PciIoFunction F, UINTN Nth = 1, EFI_STATUS Status = EFI_DEVICE_ERROR);
  void FailAttributeOperation(EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation, UINTN Nth = 1,
                              EFI_STATUS Status = EFI_DEVICE_ERROR);
  void ClearFailures();

  // ---- What the driver did.
  const std::vector<PciIoCall> &Calls() const { return Log; }
  std::vector<PciIoCall> CallsOf(PciIoFunction F) const;
  // The Attributes calls, as (operation, argument) pairs.
  std::vector<std::pair<EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION, UINT64>> AttributeCalls() const;
  void ClearCalls() { Log.clear(); }

 private:
  struct Embedded {
    EFI_PCI_IO_PROTOCOL Protocol;  // first: the instance pointer is the record's
    PciController *Owner;
  };
  struct Bar {
    bool IsIo;
    UINT64 Base;
    UINT64 Length;
  };
  struct Failure {
    std::map<UINTN, EFI_STATUS> Once;
    UINTN From = 0;
    EFI_STATUS FromStatus = EFI_DEVICE_ERROR;
    UINTN Calls = 0;
  };
  enum class Space { Memory, Io };

  bool ShouldFail(Failure &F, EFI_STATUS *Status);
  bool ShouldFail(PciIoFunction F, EFI_STATUS *Status) {
    return ShouldFail(Failures[static_cast<unsigned>(F)], Status);
  }
  PciIoCall &Record(PciIoFunction F, EFI_PCI_IO_PROTOCOL_WIDTH Width);
  Platform &Bus();
  EFI_STATUS Resolve(Space S, UINT8 BarIndex, UINT64 Offset, UINT64 Span, UINT64 *Address);
  EFI_STATUS Access(PciIoFunction F, Space S, bool Write, EFI_PCI_IO_PROTOCOL_WIDTH Width,
                    UINT8 BarIndex, UINT64 Offset, UINTN Count, VOID *Buffer);
  EFI_STATUS ConfigAccess(bool Write, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT32 Offset,
                          UINTN Count, VOID *Buffer);
  UINT64 BusRead(Space S, UINT64 Address, UINT8 Size);
  void BusWrite(Space S, UINT64 Address, UINT8 Size, UINT64 Value);
  void ApplyCommandBits();

  friend struct PciIoEntries;
  EFI_STATUS DoAttributes(EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION Operation, UINT64 Attributes,
                          UINT64 *Result);
  EFI_STATUS DoCopyMem(EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 DestBarIndex, UINT64 DestOffset,
                       UINT8 SrcBarIndex, UINT64 SrcOffset, UINTN Count);
  EFI_STATUS DoUnmodelled(PciIoFunction F);
  EFI_STATUS DoGetLocation(UINTN *Segment, UINTN *BusNumber, UINTN *DeviceNumber,
                           UINTN *FunctionNumber);

  Embedded Instance;
  UINT8 DeviceNumber;
  UINT8 FunctionNumber;
  std::vector<UINT8> Path;
  std::map<UINT8, Bar> Bars;
  UINT64 MemoryWindowBase = 0;
  UINT64 MemoryWindowLimit = ~0ULL;
  UINT64 IoWindowBase = 0;
  UINT64 IoWindowLimit = ~0ULL;
  Failure Failures[static_cast<unsigned>(PciIoFunction::Count)];
  std::map<UINT32, Failure> AttributeFailures;  // by operation
  std::vector<PciIoCall> Log;
  Platform *Owner = nullptr;
  EFI_HANDLE InstalledOn = nullptr;
};

}  // namespace sim
