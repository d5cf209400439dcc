// The checks both Blts make of their arguments before anything is touched.
#include "BltCommon.h"

namespace {

// Start + Length <= Limit, without the sum wrapping for coordinates near the UINTN maximum.
constexpr bool FitsWithin(UINTN Start, UINTN Length, UINTN Limit) {
  return Length <= Limit && Start <= Limit - Length;
}
static_assert(!FitsWithin(~static_cast<UINTN>(0), 2, 768));
static_assert(FitsWithin(766, 2, 768) && !FitsWithin(767, 2, 768));

}  // namespace

EFI_STATUS CheckBltArguments(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                             const EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                             EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX,
                             UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width,
                             UINTN Height, const VideoModeEntry **Entry) {
  if (This == nullptr || BltOperation >= EfiGraphicsOutputBltOperationMax) return EFI_INVALID_PARAMETER;
  if (Width == 0 || Height == 0) return EFI_INVALID_PARAMETER;
  // Every operation but the screen-to-screen copy reads or writes the caller's buffer.
  if (BltBuffer == nullptr && BltOperation != EfiBltVideoToVideo) return EFI_INVALID_PARAMETER;

  VideoDevice *Device = DeviceFromGraphicsOutput(This);
  // Without a current mode there is no entry to check the rectangles against.
  if (Device->ModeNotSet) return EFI_DEVICE_ERROR;
  const VideoModeEntry &Mode = Device->ModeTable[This->Mode->Mode];
  const UINTN Columns = Mode.HorizontalResolution;
  const UINTN Rows = Mode.VerticalResolution;
  const bool ReadsScreen = BltOperation == EfiBltVideoToBltBuffer || BltOperation == EfiBltVideoToVideo;
  const bool WritesScreen = BltOperation != EfiBltVideoToBltBuffer;
  if (ReadsScreen && (!FitsWithin(SourceY, Height, Rows) || !FitsWithin(SourceX, Width, Columns)))
    return EFI_INVALID_PARAMETER;
  if (WritesScreen && (!FitsWithin(DestinationY, Height, Rows) || !FitsWithin(DestinationX, Width, Columns)))
    return EFI_INVALID_PARAMETER;

  // After a failed mode switch the buffers belong to the mode that failed, not to the
  // one Mode.Mode names: drawing through them would address them with the wrong layout.
  if (Device->ModeBuffersStale) return EFI_DEVICE_ERROR;
  *Entry = &Mode;
  return EFI_SUCCESS;
}
