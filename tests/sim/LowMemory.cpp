#include "LowMemory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Platform.h"

namespace sim::LowMemory {
namespace {

bool Mapped = false;

void MapFixed(EFI_PHYSICAL_ADDRESS Start, EFI_PHYSICAL_ADDRESS End) {
  void *Want = reinterpret_cast<void *>(Start);
  // NOREPLACE: a clash with something already mapped there must not silently take its
  // place.
  void *Got = mmap(Want, End - Start, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (Got != Want) {
    std::fprintf(stderr, "sim: cannot map low memory at 0x%llx-0x%llx\n",
                 static_cast<unsigned long long>(Start), static_cast<unsigned long long>(End));
    std::abort();
  }
}

bool InArena(EFI_PHYSICAL_ADDRESS A) {
  return A >= ArenaStart && A < ArenaEnd && !(A >= VgaWindowStart && A < VgaWindowEnd);
}

}  // namespace

void EnsureMapped() {
  if (Mapped) return;
  MapFixed(ArenaStart, VgaWindowStart);
  MapFixed(VgaWindowEnd, ArenaEnd);
  Mapped = true;
}

bool Contains(EFI_PHYSICAL_ADDRESS Address, UINTN Length) {
  if (Length == 0) return InArena(Address);
  if (Address + Length < Address) return false;
  EFI_PHYSICAL_ADDRESS Last = Address + Length - 1;
  if (!InArena(Address) || !InArena(Last)) return false;
  // Both ends inside but spanning the VGA window.
  return !(Address < VgaWindowStart && Last >= VgaWindowEnd);
}

UINT8 *Pointer(EFI_PHYSICAL_ADDRESS Address, UINTN Length) {
  EnsureMapped();
  if (!Contains(Address, Length)) {
    ADD_FAILURE() << "low memory access outside the arena: 0x" << std::hex << Address
                  << " length 0x" << Length;
    return nullptr;
  }
  return reinterpret_cast<UINT8 *>(Address);
}

void Write(EFI_PHYSICAL_ADDRESS Address, const void *Data, UINTN Length) {
  UINT8 *P = Pointer(Address, Length);
  if (P == nullptr) return;
  std::memcpy(P, Data, Length);
  if (Platform *Current = Platform::CurrentOrNull()) Current->ReserveLowRange(Address, Length);
}

void Read(EFI_PHYSICAL_ADDRESS Address, void *Data, UINTN Length) {
  UINT8 *P = Pointer(Address, Length);
  if (P == nullptr) {
    std::memset(Data, 0xFF, Length);
    return;
  }
  std::memcpy(Data, P, Length);
}

void Fill(EFI_PHYSICAL_ADDRESS Address, UINT8 Value, UINTN Length) {
  UINT8 *P = Pointer(Address, Length);
  if (P == nullptr) return;
  std::memset(P, Value, Length);
  if (Platform *Current = Platform::CurrentOrNull()) Current->ReserveLowRange(Address, Length);
}

std::vector<UINT8> ReadBytes(EFI_PHYSICAL_ADDRESS Address, UINTN Length) {
  std::vector<UINT8> Bytes(Length);
  Read(Address, Bytes.data(), Length);
  return Bytes;
}

}  // namespace sim::LowMemory

namespace sim {

Below4GiBBuffer::Below4GiBBuffer(UINTN Size) : Base(nullptr), Length(Size) {
  void *P = mmap(nullptr, Size == 0 ? 1 : Size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (P == MAP_FAILED) {
    ADD_FAILURE() << "no host memory below 4 GiB for 0x" << std::hex << Size << " bytes";
    return;
  }
  Base = static_cast<UINT8 *>(P);
}

Below4GiBBuffer::~Below4GiBBuffer() {
  if (Base != nullptr) munmap(Base, Length == 0 ? 1 : Length);
}

}  // namespace sim
