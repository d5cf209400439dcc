#include "MemoryBus.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>

namespace sim {
namespace {

UINT64 AllOnes(UINT8 Width) { return Width >= 8 ? ~0ull : (1ull << (Width * 8)) - 1; }

}  // namespace

std::ostream &operator<<(std::ostream &Out, const MemoryAccess &A) {
  char Text[80];
  std::snprintf(Text, sizeof(Text), "%s%u[0x%llX] = 0x%0*llX", A.Write ? "Write" : "Read",
                A.Width * 8u, static_cast<unsigned long long>(A.Address), A.Width * 2,
                static_cast<unsigned long long>(A.Value));
  return Out << Text;
}

void MemoryBus::Claim(EFI_PHYSICAL_ADDRESS Base, UINT64 Length, MemoryDevice *Device) {
  Claim(Base, Length, nullptr, nullptr);
  Ranges.back().Device = Device;
}

void MemoryBus::Claim(EFI_PHYSICAL_ADDRESS Base, UINT64 Length, ReadHandler Read,
                      WriteHandler Write) {
  for (const Range &R : Ranges)
    if (Base < R.Base + R.Length && R.Base < Base + Length)
      ADD_FAILURE() << "memory range 0x" << std::hex << Base << "+0x" << Length
                    << " overlaps a range already claimed";
  Ranges.push_back({Base, Length, nullptr, std::move(Read), std::move(Write)});
}

void MemoryBus::Release(MemoryDevice *Device) {
  std::erase_if(Ranges, [Device](const Range &R) { return R.Device == Device; });
}

bool MemoryBus::Claimed(EFI_PHYSICAL_ADDRESS Address) const { return Find(Address) != nullptr; }

const MemoryBus::Range *MemoryBus::Find(EFI_PHYSICAL_ADDRESS Address) const {
  for (const Range &R : Ranges)
    if (Address >= R.Base && Address - R.Base < R.Length) return &R;
  return nullptr;
}

UINT64 MemoryBus::Read(EFI_PHYSICAL_ADDRESS Address, UINT8 Width) {
  ++Reads;
  UINT64 Value = AllOnes(Width);
  if (const Range *R = Find(Address)) {
    if (R->Device != nullptr)
      Value = R->Device->MemoryRead(Address, Width);
    else if (R->Read)
      Value = R->Read(Address, Width);
  }
  Value &= AllOnes(Width);
  if (Recording) Accesses.push_back({Address, Width, false, Value});
  return Value;
}

void MemoryBus::Write(EFI_PHYSICAL_ADDRESS Address, UINT8 Width, UINT64 Value) {
  ++Writes;
  Value &= AllOnes(Width);
  if (Recording) Accesses.push_back({Address, Width, true, Value});
  if (const Range *R = Find(Address)) {
    if (R->Device != nullptr)
      R->Device->MemoryWrite(Address, Width, Value);
    else if (R->Write)
      R->Write(Address, Width, Value);
  }
}

}  // namespace sim
