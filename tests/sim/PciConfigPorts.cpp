/*
 * Models PCI configuration mechanism #1 over a map of 256-byte spaces keyed with the same bus,
 * device and function bit layout as CONFIG_ADDRESS, so the latched address can be used directly as
 * a lookup key. AddFunction, Read32 and Write32 let a test set up and inspect spaces directly
 * without touching the ports. PortRead and PortWrite serve the port bus: a 32-bit write to the
 * address port latches CONFIG_ADDRESS, and data-port accesses then reach the selected function's
 * bytes. Each data write that lands is logged.
 */
#include "PciConfigPorts.h"

#include <gtest/gtest.h>

namespace sim {

namespace {
constexpr UINT32 EnableBit = 0x80000000u;
// Writing 0xFF000807 to CONFIG_ADDRESS latches 0x80000804.
constexpr UINT32 WritableAddressBits = 0x80FFFFFCu;
}  // namespace

PciConfigPorts::Space &PciConfigPorts::AddFunction(UINT8 Bus, UINT8 Device, UINT8 Function,
                                                   UINT16 VendorId, UINT16 DeviceId,
                                                   UINT8 BaseClass, UINT8 SubClass,
                                                   UINT8 Interface) {
  // operator[] creates the entry if it is missing, and calling again for the same function clears
  // its whole space.
  Space &S = Functions[KeyOf(Bus, Device, Function)];
  S.fill(0);
  S[0] = static_cast<UINT8>(VendorId);
  S[1] = static_cast<UINT8>(VendorId >> 8);
  S[2] = static_cast<UINT8>(DeviceId);
  S[3] = static_cast<UINT8>(DeviceId >> 8);
  S[9] = Interface;
  S[10] = SubClass;
  S[11] = BaseClass;
  return S;
}

UINT32 PciConfigPorts::Read32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register) const {
  auto It = Functions.find(KeyOf(Bus, Device, Function));
  if (It == Functions.end()) return 0xFFFFFFFFu;
  // The register is rounded down to a dword, so register 0x0E reads the dword at 0x0C.
  const UINT8 R = Register & 0xFC;
  // The top byte is widened to UINT32 before its shift by 24 so the result is not formed in a
  // signed int.
  return It->second[R] | (It->second[R + 1] << 8) | (It->second[R + 2] << 16) |
         (static_cast<UINT32>(It->second[R + 3]) << 24);
}

void PciConfigPorts::Write32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register,
                             UINT32 Value) {
  auto It = Functions.find(KeyOf(Bus, Device, Function));
  // Write32 changes existing functions only; it never creates one.
  if (It == Functions.end()) {
    ADD_FAILURE() << "PCI configuration: no function to set up";
    return;
  }
  for (int I = 0; I < 4; ++I) It->second[(Register & 0xFC) + I] = static_cast<UINT8>(Value >> (8 * I));
}

PciConfigPorts::Space *PciConfigPorts::Selected() {
  if ((Address & EnableBit) == 0) return nullptr;
  auto It = Functions.find(Address & 0x00FFFF00u);
  return It == Functions.end() ? nullptr : &It->second;
}

// One claim covers both registers, and the handlers tell them apart by comparing Port with
// DataPort.
void PciConfigPorts::Attach(PortBus &Bus) { Bus.Claim(AddressPort, DataPort + 3, this); }

UINT32 PciConfigPorts::PortRead(UINT16 Port, UINT8 Width) {
  // Width 4 is handled apart because 1u << 32 is undefined; widths 1 and 2 give 0xFF and 0xFFFF.
  const UINT32 AllOnes = Width == 4 ? 0xFFFFFFFFu : (1u << (8 * Width)) - 1;
  if (Port < DataPort) {
    if (Port != AddressPort || Width != 4) {
      ++Ignored;
      return AllOnes;
    }
    return Address;
  }
  // Offset is the byte lane inside CONFIG_DATA: a 16-bit read at 0xCFE has Offset 2 and returns
  // registers R+2 and R+3, while a 32-bit read there would cross 0xCFF and fails the test.
  const UINT8 Offset = static_cast<UINT8>(Port - DataPort);
  if (Offset + Width > 4) {
    ADD_FAILURE() << "PCI configuration: read crosses CONFIG_DATA at 0x" << std::hex << Port;
    return AllOnes;
  }
  Space *S = Selected();
  if (S == nullptr) return AllOnes;
  // At most 0xFC + 3 = 0xFF, so the access stays inside the 256-byte space.
  const UINT8 Register = static_cast<UINT8>((Address & 0xFC) + Offset);
  UINT32 Value = 0;
  for (UINT8 I = 0; I < Width; ++I) Value |= static_cast<UINT32>((*S)[Register + I]) << (8 * I);
  return Value;
}

void PciConfigPorts::PortWrite(UINT16 Port, UINT8 Width, UINT32 Value) {
  if (Port < DataPort) {
    if (Port != AddressPort || Width != 4) {
      ++Ignored;
      return;
    }
    Address = Value & WritableAddressBits;
    return;
  }
  const UINT8 Offset = static_cast<UINT8>(Port - DataPort);
  if (Offset + Width > 4) {
    ADD_FAILURE() << "PCI configuration: write crosses CONFIG_DATA at 0x" << std::hex << Port;
    return;
  }
  Space *S = Selected();
  // A disabled or absent function drops the write and nothing is logged.
  if (S == nullptr) return;
  const UINT8 Register = static_cast<UINT8>((Address & 0xFC) + Offset);
  for (UINT8 I = 0; I < Width; ++I) (*S)[Register + I] = static_cast<UINT8>(Value >> (8 * I));
  // The log entry decodes bus, device and function from the latched address, and Value is logged
  // as passed, not masked to Width.
  Written.push_back({static_cast<UINT8>(Address >> 16), static_cast<UINT8>((Address >> 11) & 0x1F),
                     static_cast<UINT8>((Address >> 8) & 0x7), Register, Width, Value});
}

}  // namespace sim
