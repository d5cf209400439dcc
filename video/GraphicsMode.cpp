// QueryMode and SetMode of the graphics output protocol. One pair serves both kinds of
// mode table: VBE modes with a linear frame buffer and the VGA planar mode; the mode
// number of the entry picks the INT 10h function that switches the adapter.
#include "Int10Request.h"
#include "VgaPlanar.h"

namespace {

constexpr UINTN ModeInformationSize = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
static_assert(ModeInformationSize == 36);

// One rule for the record QueryMode hands out and the record behind Mode.Info.
void FillModeInformation(const VideoModeEntry &Entry, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info) {
  Info->Version = 0;
  Info->HorizontalResolution = Entry.HorizontalResolution;
  Info->VerticalResolution = Entry.VerticalResolution;
  Info->PixelFormat = Entry.PixelFormat;
  CopyMem(&Info->PixelInformation, &Entry.PixelBitMask, sizeof(EFI_PIXEL_BITMASK));
  // The same division for every entry: the planar entry (640 bytes at 4 bits) reports 1280.
  Info->PixelsPerScanLine =
      static_cast<UINT32>(Entry.BytesPerScanLine) * 8 / Entry.BitsPerPixel;
}

}  // namespace

EFI_STATUS CreateModeRecord(VideoDevice *Device, UINT32 Count) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL &Output = Device->GraphicsOutput;
  EFI_STATUS Status = AllocateZeroedPool(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE), Output.Mode);
  if (EFI_ERROR(Status)) return Status;
  Status = AllocateZeroedPool(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION), Output.Mode->Info);
  if (EFI_ERROR(Status)) return Status;
  Output.Mode->MaxMode = Count;
  // A number no entry has, so that the first SetMode never takes its same-mode exit.
  Output.Mode->Mode = ModeNumberNone;
  return EFI_SUCCESS;
}

void ReleaseModeBuffers(VideoDevice *Device) {
  ReleasePool(Device->ScanLineBuffer);
  ReleasePool(Device->PlanarShadow);
  ReleasePool(Device->FrameBufferShadow);
}

EFI_STATUS EFIAPI GraphicsQueryMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber,
                                    UINTN *SizeOfInfo, EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  VideoDevice *Device = DeviceFromGraphicsOutput(This);
  // Before the first mode is set the table may not be complete: refuse before looking
  // at anything else.
  if (Device->ModeNotSet) return EFI_NOT_STARTED;
  if (Info == nullptr || SizeOfInfo == nullptr || ModeNumber >= This->Mode->MaxMode)
    return EFI_INVALID_PARAMETER;

  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Record = nullptr;
  EFI_STATUS Status = AllocatePool(ModeInformationSize, Record);
  if (EFI_ERROR(Status)) return Status;
  *Info = Record;
  *SizeOfInfo = ModeInformationSize;
  FillModeInformation(Device->ModeTable[ModeNumber], *Info);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GraphicsSetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, UINT32 ModeNumber) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  VideoDevice *Device = DeviceFromGraphicsOutput(This);
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode = This->Mode;
  if (ModeNumber >= Mode->MaxMode) return EFI_UNSUPPORTED;
  // The current mode is kept as it is, screen content included. After a failed switch
  // the buffers held are not the current mode's, so asking for it again switches anew.
  if (ModeNumber == Mode->Mode && !Device->ModeBuffersStale) return EFI_SUCCESS;

  const VideoModeEntry &Entry = Device->ModeTable[ModeNumber];

  // From here until success the buffers no longer belong to Mode.Mode.
  Device->ModeBuffersStale = TRUE;
  ReleaseModeBuffers(Device);

  EFI_STATUS Status =
      AllocatePool(Entry.BytesPerScanLine + ScanLineSlack, Device->ScanLineBuffer);
  if (EFI_ERROR(Status)) return Status;

  if (!IsVbeModeNumber(Entry.VbeModeNumber)) {
    Status = AllocatePool(VgaPlanarShadowSize, Device->PlanarShadow);
    if (EFI_ERROR(Status)) return Status;
    // The VGA BIOS reports nothing back, and one without the mode leaves the adapter as
    // it was: ask which mode is current now.
    const UINT8 VgaMode = static_cast<UINT8>(Entry.VbeModeNumber);
    VgaSetVideoMode(Device, VgaMode);
    if ((VgaGetVideoMode(Device) & ~VgaModeKeepVideoMemory) != VgaMode) return EFI_DEVICE_ERROR;
  } else {
    // Taken in 32 bits, as the frame buffer is sized by its scan lines.
    const UINT32 ShadowSize = static_cast<UINT32>(Entry.BytesPerScanLine) * Entry.VerticalResolution;
    Status = AllocatePool(ShadowSize, Device->FrameBufferShadow);
    if (EFI_ERROR(Status)) return Status;

    if (!VbeSetLinearMode(Device, Entry.VbeModeNumber)) return EFI_DEVICE_ERROR;

    // The shadow starts as an exact image of what the switch left on the screen.
    CopyMem(Device->FrameBufferShadow,
            reinterpret_cast<const VOID *>(static_cast<UINTN>(Entry.FrameBufferBase)), ShadowSize);
  }

  Mode->Mode = ModeNumber;
  FillModeInformation(Entry, Mode->Info);
  Mode->SizeOfInfo = ModeInformationSize;
  Mode->FrameBufferBase = Entry.FrameBufferBase;
  Mode->FrameBufferSize = Entry.FrameBufferSize;

  Device->ModeNotSet = FALSE;
  Device->ModeBuffersStale = FALSE;
  return EFI_SUCCESS;
}
