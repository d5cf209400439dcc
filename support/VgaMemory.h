// The one way the image reaches VGA memory directly: single byte reads and writes at a
// physical address inside the VGA window. The planar Blt draws through it, and the VGA
// access layer (VgaAccess.h) makes through it the accesses that PCI I/O refuses. Every
// access has a side effect on the adapter (in planar mode a read loads the four latches,
// a write goes through the graphics controller's write logic), so none may be merged,
// widened or left out. Defined by VgaMemoryHardware.cpp in the image; the host build
// links the simulator's VGA memory instead.
#pragma once
#include "Uefi/Base.h"

UINT8 VgaMemoryRead8(EFI_PHYSICAL_ADDRESS Address);
void VgaMemoryWrite8(EFI_PHYSICAL_ADDRESS Address, UINT8 Value);
