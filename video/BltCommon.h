// What the linear and the planar Blt share: the argument checks made before anything
// is touched (BltCommon.cpp), and the raise to TPL_NOTIFY for the duration of an
// operation.
#pragma once
#include "VideoDevice.h"

// EFI_INVALID_PARAMETER for a bad operation, an empty or out-of-screen rectangle or a
// missing caller buffer; EFI_DEVICE_ERROR while no mode is current or the per-mode
// buffers belong to a mode switch that failed. On success *Entry is the current mode,
// and the buffers that mode draws through are present.
EFI_STATUS CheckBltArguments(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                             const EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                             EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX,
                             UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width,
                             UINTN Height, const VideoModeEntry **Entry);

// The bytes from one row of the caller's buffer to the next: Delta, where 0 stands for
// rows of exactly Width pixels.
constexpr UINTN CallerRowBytes(UINTN Delta, UINTN Width) {
  return Delta != 0 ? Delta : Width * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);
}

// The operation runs at TPL_NOTIFY; leaving the scope restores the caller's level.
class NotifyTplSection {
 public:
  NotifyTplSection() : Previous(BootServices()->RaiseTPL(TPL_NOTIFY)) {}
  ~NotifyTplSection() { BootServices()->RestoreTPL(Previous); }
  NotifyTplSection(const NotifyTplSection &) = delete;
  NotifyTplSection &operator=(const NotifyTplSection &) = delete;

 private:
  EFI_TPL Previous;
};
