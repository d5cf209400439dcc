// Host definition of the image's VGA memory accessor: each access goes to the current
// platform's memory bus, where the VGA models claim their windows.
#include "VgaMemory.h"

#include "Platform.h"

UINT8 VgaMemoryRead8(EFI_PHYSICAL_ADDRESS Address) {
  return sim::Platform::Current().Memory().Read8(Address);
}

void VgaMemoryWrite8(EFI_PHYSICAL_ADDRESS Address, UINT8 Value) {
  sim::Platform::Current().Memory().Write8(Address, Value);
}
