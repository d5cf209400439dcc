// The geometry of the VGA planar fallback: 640 x 480 in 16 colours (BIOS mode 0x12) on
// the four bit planes. Shared by the mode table builder (VgaFallbackMode.cpp), the mode
// set that sizes the planar shadow (GraphicsMode.cpp) and the Blt (PlanarBlt.cpp).
#pragma once
#include "VideoDevice.h"

constexpr UINT32 VgaPlanarWidth = 640;
constexpr UINT32 VgaPlanarHeight = 480;
// The mode entry's BytesPerScanLine counts one byte per pixel, the size of a row of
// colour indices; VGA memory itself holds eight pixels per byte of each plane.
constexpr UINT16 VgaPlanarScanLineBytes = 640;
constexpr UINTN VgaPlaneBytesPerLine = VgaPlanarScanLineBytes / 8;
constexpr UINTN VgaPlaneSize = VgaPlaneBytesPerLine * VgaPlanarHeight;
constexpr UINTN VgaPlaneCount = 4;
constexpr UINTN VgaPlanarShadowSize = VgaPlaneSize * VgaPlaneCount;
static_assert(VgaPlaneSize == 38400 && VgaPlanarShadowSize == 153600);
