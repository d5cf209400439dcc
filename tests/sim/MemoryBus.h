// Device memory windows (e.g. VGA memory at 0xA0000-0xBFFFF, a BAR's range). Models
// claim physical ranges; accesses are 1, 2, 4 or 8 bytes wide; a read nobody claims
// returns all ones. The PCI I/O model's memory accesses and the host VGA accessor come
// here. Recording of accesses is off unless a test turns it on (Blts make many).
#pragma once
#include <functional>
#include <iosfwd>
#include <vector>

#include "Uefi/Base.h"

namespace sim {

struct MemoryAccess {
  EFI_PHYSICAL_ADDRESS Address;
  UINT8 Width;
  bool Write;
  UINT64 Value;
  bool operator==(const MemoryAccess &) const = default;
};
std::ostream &operator<<(std::ostream &Out, const MemoryAccess &A);

class MemoryDevice {
 public:
  virtual ~MemoryDevice() = default;
  virtual UINT64 MemoryRead(EFI_PHYSICAL_ADDRESS Address, UINT8 Width) = 0;
  virtual void MemoryWrite(EFI_PHYSICAL_ADDRESS Address, UINT8 Width, UINT64 Value) = 0;
};

class MemoryBus {
 public:
  using ReadHandler = std::function<UINT64(EFI_PHYSICAL_ADDRESS Address, UINT8 Width)>;
  using WriteHandler = std::function<void(EFI_PHYSICAL_ADDRESS Address, UINT8 Width, UINT64 Value)>;

  // Claims [Base, Base + Length). Overlapping claims are a test failure.
  void Claim(EFI_PHYSICAL_ADDRESS Base, UINT64 Length, MemoryDevice *Device);
  void Claim(EFI_PHYSICAL_ADDRESS Base, UINT64 Length, ReadHandler Read, WriteHandler Write);
  void Release(MemoryDevice *Device);
  bool Claimed(EFI_PHYSICAL_ADDRESS Address) const;

  UINT64 Read(EFI_PHYSICAL_ADDRESS Address, UINT8 Width);
  void Write(EFI_PHYSICAL_ADDRESS Address, UINT8 Width, UINT64 Value);
  UINT8 Read8(EFI_PHYSICAL_ADDRESS A) { return static_cast<UINT8>(Read(A, 1)); }
  UINT16 Read16(EFI_PHYSICAL_ADDRESS A) { return static_cast<UINT16>(Read(A, 2)); }
  UINT32 Read32(EFI_PHYSICAL_ADDRESS A) { return static_cast<UINT32>(Read(A, 4)); }
  void Write8(EFI_PHYSICAL_ADDRESS A, UINT8 V) { Write(A, 1, V); }
  void Write16(EFI_PHYSICAL_ADDRESS A, UINT16 V) { Write(A, 2, V); }
  void Write32(EFI_PHYSICAL_ADDRESS A, UINT32 V) { Write(A, 4, V); }

  void Record(bool On) { Recording = On; }
  const std::vector<MemoryAccess> &Trace() const { return Accesses; }
  void ClearTrace() { Accesses.clear(); }
  UINTN ReadCount() const { return Reads; }
  UINTN WriteCount() const { return Writes; }

 private:
  struct Range {
    EFI_PHYSICAL_ADDRESS Base;
    UINT64 Length;
    MemoryDevice *Device;
    ReadHandler Read;
    WriteHandler Write;
  };
  const Range *Find(EFI_PHYSICAL_ADDRESS Address) const;
  std::vector<Range> Ranges;
  std::vector<MemoryAccess> Accesses;
  bool Recording = false;
  UINTN Reads = 0, Writes = 0;
};

}  // namespace sim
