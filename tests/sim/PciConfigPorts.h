// PCI configuration mechanism #1: CONFIG_ADDRESS at 0xCF8 (latched by 32-bit writes
// only; bits 30:24 and 1:0 read as 0) and CONFIG_DATA at 0xCFC-0xCFF, which reaches the
// configuration space of the function CONFIG_ADDRESS selects while its enable bit (31)
// is set. A function that does not exist answers reads with all ones and drops writes
// (master abort). Only bus 0 type-0 accesses are modelled.
#pragma once
#include <array>
#include <map>
#include <vector>

#include "PortBus.h"

namespace sim {

class PciConfigPorts : public PortDevice {
 public:
  static constexpr UINT16 AddressPort = 0xCF8;
  static constexpr UINT16 DataPort = 0xCFC;

  using Space = std::array<UINT8, 256>;

  // A configuration write as the function received it.
  struct ConfigWrite {
    UINT8 Bus, Device, Function, Register, Width;
    UINT32 Value;
    bool operator==(const ConfigWrite &) const = default;
  };

  // Adds a function with the given vendor and device IDs and class code (base class,
  // sub-class, programming interface); the rest of its space starts at 0.
  Space &AddFunction(UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 VendorId,
                     UINT16 DeviceId, UINT8 BaseClass, UINT8 SubClass, UINT8 Interface);
  UINT32 Read32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register) const;
  void Write32(UINT8 Bus, UINT8 Device, UINT8 Function, UINT8 Register, UINT32 Value);

  UINT32 ConfigAddress() const { return Address; }
  const std::vector<ConfigWrite> &Writes() const { return Written; }
  // Accesses to 0xCF8-0xCFB other than 32 bits: not configuration accesses at all on
  // mechanism #1; they go nowhere here.
  UINTN IgnoredAddressAccesses() const { return Ignored; }

  void Attach(PortBus &Bus);
  UINT32 PortRead(UINT16 Port, UINT8 Width) override;
  void PortWrite(UINT16 Port, UINT8 Width, UINT32 Value) override;

 private:
  using Key = UINT32;  // bus << 16 | device << 11 | function << 8
  static Key KeyOf(UINT8 Bus, UINT8 Device, UINT8 Function) {
    return (static_cast<UINT32>(Bus) << 16) | (static_cast<UINT32>(Device) << 11) |
           (static_cast<UINT32>(Function) << 8);
  }
  Space *Selected();

  UINT32 Address = 0;
  std::map<Key, Space> Functions;
  std::vector<ConfigWrite> Written;
  UINTN Ignored = 0;
};

}  // namespace sim
