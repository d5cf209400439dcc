// The one-mode table of the VGA planar fallback, for a VGA-compatible adapter whose
// video BIOS offers no usable VBE mode.
#include "VgaPlanar.h"

namespace {

// The graphics output of the planar mode table; Mode comes with the table. The record
// holds none before: a mode table builder that fails leaves no Mode record.
constexpr EFI_GRAPHICS_OUTPUT_PROTOCOL PlanarGraphicsOutput = {
    .QueryMode = GraphicsQueryMode, .SetMode = GraphicsSetMode, .Blt = PlanarBlt, .Mode = nullptr};

// The table's one entry. The fields not named are 0: a frame buffer size of 0 (no linear
// frame buffer) and no pixel masks.
constexpr VideoModeEntry PlanarModeEntry = {
    .VbeModeNumber = VgaModePlanar640x480,
    .BytesPerScanLine = VgaPlanarScanLineBytes,
    .FrameBufferBase = VgaGraphicsWindow,
    .HorizontalResolution = VgaPlanarWidth,
    .VerticalResolution = VgaPlanarHeight,
    .RefreshRate = 60,
    .BitsPerPixel = 4,
    .PixelFormat = PixelBltOnly,
};

EFI_STATUS BuildPlanarModeTable(VideoDevice *Device) {
  EFI_STATUS Status = CreateModeRecord(Device, 1);
  if (EFI_ERROR(Status)) return Status;
  Status = AllocateZeroedPool(sizeof(VideoModeEntry), Device->ModeTable);
  if (EFI_ERROR(Status)) return Status;
  Device->ModeTable[0] = PlanarModeEntry;
  return GraphicsSetMode(&Device->GraphicsOutput, 0);
}

}  // namespace

EFI_STATUS SetupVgaFallbackMode(VideoDevice *Device) {
  Device->GraphicsOutput = PlanarGraphicsOutput;
  EFI_STATUS Status = BuildPlanarModeTable(Device);
  if (EFI_ERROR(Status)) {
    // The device then carries no table and no Mode record. Buffers that a failed
    // SetMode allocated stay with the device, whose teardown releases them.
    ReleaseModeTable(Device);
    return Status;
  }
  return EFI_SUCCESS;
}
