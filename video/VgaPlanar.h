// The VGA planar fallback: 640 x 480 in 16 colours (BIOS mode 0x12) on the four bit
// planes, drawn through the graphics controller. Shared by the mode table builder
// (VgaFallbackMode.cpp) and the Blt (PlanarBlt.cpp).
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

// Mask of the first byte of a span by the span's start bit (x AND 7).
constexpr UINT8 VgaLeftEdgeMasks[] = {0xFF, 0x7F, 0x3F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
// Mask of the last byte of a span by the span's end bit (x AND 7 of its last pixel).
constexpr UINT8 VgaRightEdgeMasks[] = {0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};
// The bit of pixel x in its byte, by x AND 7: the leftmost pixel is the top bit.
constexpr UINT8 VgaPixelBitMasks[] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};
static_assert(sizeof(VgaLeftEdgeMasks) == 8 && sizeof(VgaRightEdgeMasks) == 8 &&
              sizeof(VgaPixelBitMasks) == 8);

// Colours of the sixteen indices as 0x00RRGGBB; stored little-endian into a Blt pixel
// this gives Blue, Green, Red and a zero Reserved byte. Aligned as its elements, not on
// the 16-byte boundary the compiler gives larger arrays.
alignas(UINT32) constexpr UINT32 VgaPalette16[] = {
    0x000000, 0x000098, 0x009800, 0x009898, 0x980000, 0x980098, 0x989800, 0x989898,
    0x101010, 0x1010FF, 0x10FF10, 0x10FFFF, 0xFF1010, 0xFF10F0, 0xFFFF10, 0xFFFFFF,
};
constexpr UINT8 VgaPaletteSize = sizeof(VgaPalette16) / sizeof(VgaPalette16[0]);
static_assert(VgaPaletteSize == 16);

// One 16-bit port write through the VGA access layer: the index reaches 0x3CE and the
// value 0x3CF.
void ProgramGraphicsRegister(EFI_PCI_IO_PROTOCOL *PciIo, VgaGraphicsRegister Index, UINT8 Value);
// Map Mask to all four planes, so that writes store every bit of a colour index.
void EnableAllPlanes(EFI_PCI_IO_PROTOCOL *PciIo);

// Copies a rectangle of BytesPerLine x Lines bytes of all four planes, starting at
// VideoAddress in VGA memory, to the same place of each plane in the shadow.
// ShadowAddress is that place in plane 0.
void LoadPlanarShadow(EFI_PCI_IO_PROTOCOL *PciIo, EFI_PHYSICAL_ADDRESS VideoAddress,
                      UINT8 *ShadowAddress, UINTN BytesPerLine, UINTN Lines);

// The colour index of screen pixel (X, Y) as the shadow holds it.
UINT8 ShadowPixelIndex(const UINT8 *Shadow, UINTN X, UINTN Y);
// The palette colour of screen pixel (X, Y) as the shadow holds it.
void ShadowPixelToBltPixel(const UINT8 *Shadow, UINTN X, UINTN Y,
                           EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Pixel);

// The 4-bit index of a Blt colour: a palette colour gives its own index; any other
// colour has bit 2, 1 or 0 for a red, green or blue component of 0x80 and up, and bit 3
// when a component reaches 0xC0, unless that component is the only one not zero.
UINT8 BltPixelToVgaIndex(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Pixel);
