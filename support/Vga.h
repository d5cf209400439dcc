// The fixed numbers of a VGA-compatible adapter and its video BIOS, in one place: the
// INT 10h requests and the modes they name, the legacy ports and the registers behind
// them, and the legacy memory windows.
#pragma once
#include "Uefi/Base.h"

// ---- Video BIOS: INT 10h -------------------------------------------------------------

constexpr UINT8 VideoBiosInterrupt = 0x10;

// AH of a VGA BIOS request.
enum VgaBiosFunction : UINT8 {
  VgaBiosSetVideoMode = 0x00,        // AL the mode; reports nothing back
  VgaBiosCharacterGenerator = 0x11,  // AL the sub-function, BL the font block
  VgaBiosGetVideoMode = 0x0F,        // AL the current mode, AH its columns, BH the active page
};

// VGA BIOS modes, AL of a set-video-mode request.
constexpr UINT8 VgaModeColourText80x25 = 0x03;
constexpr UINT8 VgaModePlanar640x480 = 0x12;  // 16 colours on four bit planes
// Bit 7 of the mode: keep video memory as it is. The get-video-mode answer echoes it.
constexpr UINT8 VgaModeKeepVideoMemory = 0x80;

// AL of a character-generator request: load a ROM font into a block and recompute the
// screen's rows from its cell height.
enum VgaFontLoad : UINT8 {
  VgaLoadRomFont8x8 = 0x12,   // 8-pixel cells: 50 rows
  VgaLoadRomFont8x16 = 0x14,  // 16-pixel cells: 25 rows
};
constexpr UINT8 VgaFontBlock0 = 0x00;
// AL of the character-generator request that reports the font in use: CX its cell
// height, DL the rows on screen minus one, ES:BP the font table that BH names.
constexpr UINT8 VgaGetFontInformation = 0x30;
constexpr UINT16 VgaFontOfVector1F = 0x0000;  // BH 0: ES:BP the table of vector 1Fh, not used

// AX of a VBE request.
enum VbeFunction : UINT16 {
  VbeReturnControllerInfo = 0x4F00,
  VbeReturnModeInfo = 0x4F01,
  VbeSetMode = 0x4F02,
  VbeDisplayDataChannel = 0x4F15,
};
constexpr UINT16 VbeSuccess = 0x004F;  // AL 4F: supported, AH 00: successful

// VBE mode numbers have bit 8 set; the numbers below are VGA BIOS modes.
constexpr UINT16 VbeModeNumberBit = 0x100;
constexpr bool IsVbeModeNumber(UINT16 Mode) { return (Mode & VbeModeNumberBit) != 0; }
static_assert(IsVbeModeNumber(0x101) && !IsVbeModeNumber(VgaModePlanar640x480));
// Set-mode request bit: use the linear frame buffer. Bit 15 (keep display memory) and
// bit 11 (timings from the CRTC block) stay clear.
constexpr UINT16 VbeModeLinearFrameBuffer = 0x4000;

// ---- Ports and registers -------------------------------------------------------------

// Graphics controller: index at 0x3CE, data at 0x3CF.
constexpr UINT16 VgaGraphicsIndexPort = 0x3CE;
// Sequencer: index at 0x3C4, data at 0x3C5.
constexpr UINT16 VgaSequencerIndexPort = 0x3C4;

enum VgaSequencerRegister : UINT8 {
  VgaMapMask = 2,  // planes that a write stores into, one bit each
};
// Map Mask: bits 0-3, planes 0-3.
constexpr UINT8 VgaMapMaskAllPlanes = 0x0F;

enum VgaGraphicsRegister : UINT8 {
  VgaDataRotate = 3,      // rotate count and logical function
  VgaReadMapSelect = 4,   // plane returned by a read in read mode 0
  VgaGraphicsMode = 5,    // read and write mode
  VgaMiscellaneous = 6,   // graphics or alphanumeric, odd/even chaining, memory map
  VgaBitMask = 8,         // bits of a byte that a write may change
};

// Miscellaneous: bit 0 set while the adapter is in a graphics mode, clear in an
// alphanumeric (text) mode. A BIOS mode set programs it with the rest of the mode.
constexpr UINT8 VgaMiscellaneousGraphicsMode = 0x01;

// Graphics Mode: bits 0-1 the write mode, bit 3 the read mode; the other bits stay 0.
enum VgaGraphicsModeValue : UINT8 {
  VgaGraphicsModeWrite0 = 0x00,  // read mode 0, write mode 0
  VgaGraphicsModeWrite1 = 0x01,  // a write stores the four latches
  VgaGraphicsModeWrite2 = 0x02,  // the written byte's low nibble is a colour for all four planes
};

// Data Rotate: bits 0-2 the rotate count, bits 3-4 the logical function (0: replace).
constexpr UINT8 VgaDataRotateReplace = 0x00;  // no rotation, data replaces the latched byte

// CRT controller of the colour adapter: index at 0x3D4, data at 0x3D5.
constexpr UINT16 VgaCrtcIndexPort = 0x3D4;
constexpr UINT16 VgaCrtcDataPort = 0x3D5;

// CRT controller registers (IBM VGA numbering).
enum CrtcRegister : UINT8 {
  CrtcCursorStart = 0x0A,         // bits 0-4 first scan line, bit 5 cursor off
  CrtcCursorEnd = 0x0B,           // last scan line
  CrtcCursorLocationHigh = 0x0E,  // cell index bits 8-15
  CrtcCursorLocationLow = 0x0F,   // cell index bits 0-7
};
// Cursor Start: bit 5 turns the cursor off.
constexpr UINT8 CrtcCursorStartOff = 0x20;

// ---- Memory windows ------------------------------------------------------------------

constexpr EFI_PHYSICAL_ADDRESS VgaGraphicsWindow = 0xA0000;    // planar graphics modes
constexpr EFI_PHYSICAL_ADDRESS VgaColourTextWindow = 0xB8000;  // colour text modes
// The legacy VGA memory range ends here: 0xA0000 up to 0xC0000, graphics and text windows.
constexpr EFI_PHYSICAL_ADDRESS VgaLegacyMemoryEnd = 0xC0000;
