// The one-mode table of the VGA planar fallback, for a VGA-compatible adapter whose
// video BIOS offers no usable VBE mode.
#include "VgaPlanar.h"

namespace {

EFI_STATUS BuildPlanarModeTable(VideoDevice *Device) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL &Output = Device->GraphicsOutput;
  EFI_STATUS Status = CreateModeRecord(Device, 1);
  if (EFI_ERROR(Status)) return Status;

  Status = AllocateZeroedPool(sizeof(VideoModeEntry), Device->ModeTable);
  if (EFI_ERROR(Status)) return Status;
  // The entry comes zeroed: a frame buffer size of 0 (no linear frame buffer) and no
  // pixel masks.
  VideoModeEntry &Entry = Device->ModeTable[0];
  Entry.BiosModeNumber = VgaModePlanar640x480;
  Entry.BytesPerScanLine = VgaPlanarScanLineBytes;
  Entry.FrameBufferBase = VgaGraphicsWindow;
  Entry.HorizontalResolution = VgaPlanarWidth;
  Entry.VerticalResolution = VgaPlanarHeight;
  Entry.RefreshRate = 60;
  Entry.PixelFormat = PixelBltOnly;
  Entry.BitsPerPixel = 4;

  return GraphicsSetMode(&Output, 0);
}

}  // namespace

EFI_STATUS SetupVgaFallbackMode(VideoDevice *Device) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL &Output = Device->GraphicsOutput;
  Output.QueryMode = GraphicsQueryMode;
  Output.SetMode = GraphicsSetMode;
  Output.Blt = PlanarBlt;

  EFI_STATUS Status = BuildPlanarModeTable(Device);
  if (EFI_ERROR(Status)) {
    // The device then carries no table and no Mode record. Buffers that a failed
    // SetMode allocated stay with the device, whose teardown releases them.
    ReleaseModeTable(Device);
    return Status;
  }
  return EFI_SUCCESS;
}
