// The INT 10h requests LegacyVideo makes of the adapter's video BIOS, one function per
// request (Int10Request.cpp). Every request follows the same rules: the register record
// is cleared before the request's registers are set, a buffer below 1 MiB goes in ES:DI,
// the BOOLEAN of Int86 is not examined and the BIOS's answer is read from the registers.
// The VBE requests answer in the device's page below 1 MiB (LowMemoryBlock), each in a
// block of its own.
#pragma once
#include "VideoDevice.h"

// ---- VBE: each returns TRUE when the BIOS reports success in AX ----------------------

// 4F00, return controller information, into the VbeInfo block. The block is cleared and
// carries "VBE2" on the way in: a BIOS of VBE 2.0 or later then fills the 2.0 fields.
bool VbeGetControllerInfo(VideoDevice *Device);

// 4F01, return mode information of ModeNumber, into the VbeModeInfo block, cleared first.
bool VbeGetModeInfo(VideoDevice *Device, UINT16 ModeNumber);

// 4F02, set VBE mode ModeNumber with its linear frame buffer; display memory cleared and
// the BIOS's own timings (the CRTC block is cleared and passed, and goes unused).
bool VbeSetLinearMode(VideoDevice *Device, UINT16 ModeNumber);

// 4F15 BL 01, VBE/DDC read EDID of controller unit 0, block 0, into the VbeEdid block.
// The block is cleared first, so that one the BIOS left as it was reads as no EDID.
bool VbeReadEdid(VideoDevice *Device);

// ---- VGA BIOS ------------------------------------------------------------------------

// AH 00, set video mode: Mode in AL, bit 7 to keep video memory. Reports nothing back.
void VgaSetVideoMode(VideoDevice *Device, UINT8 Mode);

// AH 0F, get video mode: the current mode as AL gives it, bit 7 as the last set had it.
UINT8 VgaGetVideoMode(VideoDevice *Device);

// Whether a video BIOS answers at all. A compatibility layer whose option ROM never
// hooked INT 10h leaves the vector on a bare IRET: every request, even the get-video-
// mode request that each VGA BIOS serves, comes back exactly as it went in.
bool VideoBiosAnswers(VideoDevice *Device);

// AH 11 with AL Font, load a ROM font into character block 0; the BIOS recomputes the
// screen's rows from its cell height. Reports nothing back.
void VgaLoadRomFont(VideoDevice *Device, VgaFontLoad Font);

// AH 11 AL 30, get font information: the rows of the text screen as the BIOS reports
// them (DL + 1).
UINTN VgaReportedRows(VideoDevice *Device);
