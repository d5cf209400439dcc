// The PCI I/O fault filter's control (test-only): installed on the filter driver's image
// handle (PciIoFaultFilter.cpp), used by the fault sweeps' tool (FaultSweep.cpp).
#pragma once
#include "Uefi/SystemTable.h"

struct PCI_IO_FAULT_FILTER_PROTOCOL;

// The PCI I/O members the filter stands in front of, in the protocol's order.
enum class PciIoMember : UINT32 {
  None,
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
};

// The member's name as a caller writes it ("Pci.Read", "Attributes").
constexpr const char *PciIoMemberName(PciIoMember Member) {
  constexpr const char *Names[] = {
      "none",     "PollMem",        "PollIo",     "Mem.Read",    "Mem.Write",
      "Io.Read",  "Io.Write",       "Pci.Read",   "Pci.Write",   "CopyMem",
      "Map",      "Unmap",          "AllocateBuffer", "FreeBuffer", "Flush",
      "GetLocation", "Attributes",  "GetBarAttributes", "SetBarAttributes"};
  const auto Index = static_cast<UINT32>(Member);
  return Index < sizeof(Names) / sizeof(Names[0]) ? Names[Index] : "?";
}
static_assert(PciIoMemberName(PciIoMember::SetBarAttributes)[0] == 'S');

struct PciIoFaultFilterCounts {
  UINT64 Counted;  // calls made from the watched image while armed
  UINT64 Watched;  // calls made from the watched image, armed or not
  UINT64 Others;   // calls through the filter from anywhere else
};

struct PCI_IO_FAULT_FILTER_PROTOCOL {
  // Puts the filter's own PCI I/O on Controller in place of the one there, through
  // ReinstallProtocolInterface; calls whose return address lies in [WatchedBase,
  // WatchedBase + WatchedSize) are the ones counted. The firmware's answer is returned.
  EFI_STATUS(EFIAPI *Insert)
  (PCI_IO_FAULT_FILTER_PROTOCOL *This, EFI_HANDLE Controller, VOID *WatchedBase,
   UINT64 WatchedSize);
  // Puts the interface found at Insert back (ReinstallProtocolInterface the other way).
  EFI_STATUS(EFIAPI *Remove)(PCI_IO_FAULT_FILTER_PROTOCOL *This);
  // From now on each counted call takes one off Countdown; the call that finds it at 1
  // fails and the filter is disarmed.
  VOID(EFIAPI *Arm)(PCI_IO_FAULT_FILTER_PROTOCOL *This, UINT32 Countdown);
  // Disarms; the countdown left (0 when the call it was armed for failed).
  UINT32(EFIAPI *Disarm)(PCI_IO_FAULT_FILTER_PROTOCOL *This);
  // The member the last fault hit and the status it answered (None when none yet).
  PciIoMember(EFIAPI *LastFault)(PCI_IO_FAULT_FILTER_PROTOCOL *This, EFI_STATUS *Status);
  PciIoFaultFilterCounts(EFIAPI *Counts)(PCI_IO_FAULT_FILTER_PROTOCOL *This);
};

inline constexpr EFI_GUID PciIoFaultFilterProtocolGuid = {
    0x3E6A9D41, 0x7B2C, 0x4F58, {0x8D, 0x1E, 0x6C, 0x40, 0xA7, 0x95, 0x2B, 0xF3}};
