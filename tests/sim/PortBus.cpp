/*
 * Routes processor port I/O to a device or to a pair of read and write handlers claimed on an
 * inclusive port range, and logs every access. Reads of an unclaimed port return all ones of the
 * access width, and writes to one are logged and dropped. The free functions at the end are the
 * host build's port primitives and forward to the current platform's bus.
 */
#include "PortBus.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>

#include "Platform.h"
#include "Support.h"

namespace sim {
namespace {

// Mask of Width bytes: 1 gives 0xFF and 2 gives 0xFFFF, while 4 or more take all 32 bits without
// shifting by 32, which is undefined for a 32-bit value.
UINT32 AllOnes(UINT8 Width) { return Width >= 4 ? 0xFFFFFFFFu : (1u << (Width * 8)) - 1; }

}  // namespace

std::ostream &operator<<(std::ostream &Out, const PortAccess &A) {
  char Text[64];
  // Width is printed in bits and the value padded to two hex digits per byte, so a one-byte read
  // shows as In8(0x0080) = 0x0F.
  std::snprintf(Text, sizeof(Text), "%s%u(0x%04X) = 0x%0*X",
                A.Direction == PortDirection::In ? "In" : "Out", A.Width * 8u, A.Port,
                A.Width * 2, A.Value);
  return Out << Text;
}

void PortBus::Claim(UINT16 First, UINT16 Last, PortDevice *Device) {
  // Reuses the overlap check and push of the handler form, then marks the range just added as the
  // device's.
  Claim(First, Last, nullptr, nullptr);
  Ranges.back().Device = Device;
}

void PortBus::Claim(UINT16 First, UINT16 Last, ReadHandler Read, WriteHandler Write) {
  // Both ends are inclusive, so 0x3C0-0x3CF and 0x3CF-0x3D0 overlap; an overlap is reported but
  // the range is still added, and Find then returns the earlier claim.
  for (const Range &R : Ranges)
    if (First <= R.Last && R.First <= Last)
      ADD_FAILURE() << "port range 0x" << std::hex << First << "-0x" << Last
                    << " overlaps a range already claimed";
  Ranges.push_back({First, Last, nullptr, std::move(Read), std::move(Write)});
}

void PortBus::Release(PortDevice *Device) {
  // Handler ranges carry a null Device, so they are removed only by Release(nullptr).
  std::erase_if(Ranges, [Device](const Range &R) { return R.Device == Device; });
}

const PortBus::Range *PortBus::Find(UINT16 Port) const {
  for (const Range &R : Ranges)
    if (Port >= R.First && Port <= R.Last) return &R;
  return nullptr;
}

UINT32 PortBus::Read(UINT16 Port, UINT8 Width) {
  // Unclaimed ports read as all ones; a claimed range prefers its device over its read handler.
  UINT32 Value = AllOnes(Width);
  if (const Range *R = Find(Port)) {
    if (R->Device != nullptr)
      Value = R->Device->PortRead(Port, Width);
    else if (R->Read)
      Value = R->Read(Port, Width);
  }
  Value &= AllOnes(Width);
  Accesses.push_back({Port, Width, PortDirection::In, Value});
  return Value;
}

void PortBus::Write(UINT16 Port, UINT8 Width, UINT32 Value) {
  Value &= AllOnes(Width);
  // Logged before dispatch, so writes to unclaimed ports still appear in the trace.
  Accesses.push_back({Port, Width, PortDirection::Out, Value});
  if (const Range *R = Find(Port)) {
    if (R->Device != nullptr)
      R->Device->PortWrite(Port, Width, Value);
    else if (R->Write)
      R->Write(Port, Width, Value);
  }
}

std::vector<PortAccess> PortBus::TraceOf(UINT16 First, UINT16 Last) const {
  std::vector<PortAccess> Out;
  for (const PortAccess &A : Accesses)
    if (A.Port >= First && A.Port <= Last) Out.push_back(A);
  return Out;
}

}  // namespace sim

// The host build's processor port accesses: each one goes to the current platform's bus.
UINT8 PortRead8(UINT16 Port) {
  return static_cast<UINT8>(sim::Platform::Current().Ports().Read(Port, 1));
}
UINT16 PortRead16(UINT16 Port) {
  return static_cast<UINT16>(sim::Platform::Current().Ports().Read(Port, 2));
}
UINT32 PortRead32(UINT16 Port) { return sim::Platform::Current().Ports().Read(Port, 4); }
UINT8 PortWrite8(UINT16 Port, UINT8 Value) {
  sim::Platform::Current().Ports().Write(Port, 1, Value);
  return Value;
}
UINT16 PortWrite16(UINT16 Port, UINT16 Value) {
  sim::Platform::Current().Ports().Write(Port, 2, Value);
  return Value;
}
UINT32 PortWrite32(UINT16 Port, UINT32 Value) {
  sim::Platform::Current().Ports().Write(Port, 4, Value);
  return Value;
}
