// The image's direct VGA memory accesses: one volatile byte load or store each.
#include "VgaMemory.h"

// Volatile byte accesses: the compiler must issue exactly one load or store per call.
UINT8 VgaMemoryRead8(EFI_PHYSICAL_ADDRESS Address) {
  return *reinterpret_cast<volatile UINT8 *>(Address);
}

void VgaMemoryWrite8(EFI_PHYSICAL_ADDRESS Address, UINT8 Value) {
  *reinterpret_cast<volatile UINT8 *>(Address) = Value;
}
