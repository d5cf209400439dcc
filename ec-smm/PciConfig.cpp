// PCI configuration accesses through mechanism #1 (CONFIG_ADDRESS 0xCF8, CONFIG_DATA
// 0xCFC), 32 bits wide only.
#include "EcEventSmm.h"

void PciWriteConfigAddress(UINT64 Address) {
  PortWrite32(PciConfigAddressPort, PciConfigAddressWord(Address));
}

UINT32 PciConfigRead32(UINT64 Address) {
  PciWriteConfigAddress(Address);
  return PortRead32(PciConfigDataPort);
}

UINT32 PciConfigModify32(UINT64 Address, UINT32 SetBits, UINT32 ClearBits) {
  const UINT32 Value = (PciConfigRead32(Address) & ~ClearBits) | SetBits;
  // CONFIG_ADDRESS is written again before the data: it is shared with every other user
  // of the mechanism and is not relied on to hold its value between two accesses.
  PciWriteConfigAddress(Address);
  return PortWrite32(PciConfigDataPort, Value);
}
