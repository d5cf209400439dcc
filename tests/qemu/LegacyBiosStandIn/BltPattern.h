// The pattern of the real-firmware pixel tests (test-only): drawn through a graphics
// output's Blt, read back, and compared with a model of what the four operations should
// have left on the screen. test_real_video_bios.py draws the same pattern in its own
// model and compares it with QEMU's screendump.
#pragma once
#include "Protocol/GraphicsOutput.h"

struct BltPatternResult {
  EFI_STATUS Status;          // the first Blt or allocation that failed, else EFI_SUCCESS
  UINTN DifferingPixels;      // read-back pixels whose colour is not the model's
  UINTN Pixels;               // pixels read back
};

// Draws the pattern on the current mode (at least 640x480) of Gop. PlanarColours says
// whether the screen keeps only 16 colours (the VGA planar mode), so that the model
// reduces each colour as that mode does.
BltPatternResult DrawBltPattern(EFI_BOOT_SERVICES *BootServices, EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop,
                                bool PlanarColours);
