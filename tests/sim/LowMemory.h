// Host memory at chosen physical addresses. Below 1 MiB an arena is mapped at the very
// addresses the firmware would use (0x10000-0x9FFFF and 0xC0000-0xFFFFF; the VGA window
// 0xA0000-0xBFFFF stays unmapped, it belongs to sim::MemoryBus models), so a physical
// address handed to a video BIOS model is a usable host pointer as is.
#pragma once
#include <vector>

#include "Uefi/Base.h"

namespace sim::LowMemory {

constexpr EFI_PHYSICAL_ADDRESS ArenaStart = 0x10000;
constexpr EFI_PHYSICAL_ADDRESS VgaWindowStart = 0xA0000;
constexpr EFI_PHYSICAL_ADDRESS VgaWindowEnd = 0xC0000;  // exclusive
constexpr EFI_PHYSICAL_ADDRESS ArenaEnd = 0x100000;     // exclusive

// Maps the arena once per process (aborts the test program when that is impossible).
void EnsureMapped();
// True when [Address, Address + Length) lies wholly inside the mapped arena.
bool Contains(EFI_PHYSICAL_ADDRESS Address, UINTN Length);
// Host pointer of a physical address inside the arena (ADD_FAILURE and null outside).
UINT8 *Pointer(EFI_PHYSICAL_ADDRESS Address, UINTN Length = 1);

// Place data where a test wants it. Writing also reserves the pages it touches in the
// current platform, so no page allocation is handed out over test data.
void Write(EFI_PHYSICAL_ADDRESS Address, const void *Data, UINTN Length);
void Read(EFI_PHYSICAL_ADDRESS Address, void *Data, UINTN Length);
void Fill(EFI_PHYSICAL_ADDRESS Address, UINT8 Value, UINTN Length);
template <typename T>
void WriteValue(EFI_PHYSICAL_ADDRESS Address, const T &Value) {
  Write(Address, &Value, sizeof(T));
}
template <typename T>
T ReadValue(EFI_PHYSICAL_ADDRESS Address) {
  T Value;
  Read(Address, &Value, sizeof(T));
  return Value;
}
std::vector<UINT8> ReadBytes(EFI_PHYSICAL_ADDRESS Address, UINTN Length);

// Real-mode segment:offset to physical address.
constexpr EFI_PHYSICAL_ADDRESS SegmentOffset(UINT16 Segment, UINT16 Offset) {
  return (static_cast<EFI_PHYSICAL_ADDRESS>(Segment) << 4) + Offset;
}

}  // namespace sim::LowMemory

namespace sim {

// Host memory below 4 GiB (32-bit addressable), e.g. a VBE model's linear frame buffer
// whose address goes into a 32-bit PhysBasePtr. Unmapped when the object dies.
class Below4GiBBuffer {
 public:
  explicit Below4GiBBuffer(UINTN Size);
  ~Below4GiBBuffer();
  Below4GiBBuffer(const Below4GiBBuffer &) = delete;
  Below4GiBBuffer &operator=(const Below4GiBBuffer &) = delete;
  UINT8 *Data() const { return Base; }
  UINTN Size() const { return Length; }
  UINT32 Address() const { return static_cast<UINT32>(reinterpret_cast<UINTN>(Base)); }

 private:
  UINT8 *Base;
  UINTN Length;
};

}  // namespace sim
