// Blt on a linear frame buffer. Every pixel is read from and written to the
// system-memory shadow; the frame buffer only receives whole row spans copied from the
// shadow, and is never read: reads of video memory across the bus are slow.
#include "BltCommon.h"

namespace {

EFI_BOOT_SERVICES *Bs() { return gServiceGlobals.BootServices; }

constexpr UINT32 ShiftLeft(UINT32 Value, UINT8 Position) {
  return Position < 32 ? Value << Position : 0;
}
constexpr UINT32 ShiftRight(UINT32 Value, UINT8 Position) {
  return Position < 32 ? Value >> Position : 0;
}

// What the current mode tells about the layout of a pixel and a row.
struct ScreenLayout {
  UINT8 *Shadow;
  UINT8 *FrameBuffer;
  UINTN BytesPerScanLine;
  UINTN BytesPerPixel;
  const VideoModeEntry *Entry;

  UINTN Offset(UINTN X, UINTN Y) const { return Y * BytesPerScanLine + X * BytesPerPixel; }

  // Components are not scaled: a narrow field keeps the low bits of the component.
  UINT32 Pack(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &Pixel) const {
    return ShiftLeft(Pixel.Red & Entry->RedMask, Entry->RedPosition) |
           ShiftLeft(Pixel.Green & Entry->GreenMask, Entry->GreenPosition) |
           ShiftLeft(Pixel.Blue & Entry->BlueMask, Entry->BluePosition);
  }

  // Reads only the pixel's own bytes: the last pixel of the shadow may end the buffer.
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL Unpack(const UINT8 *Source) const {
    UINT32 Value = 0;
    for (UINTN I = 0; I < BytesPerPixel; ++I) Value |= static_cast<UINT32>(Source[I]) << (8 * I);
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL Pixel;
    Pixel.Blue = static_cast<UINT8>(ShiftRight(Value, Entry->BluePosition) & Entry->BlueMask);
    Pixel.Green = static_cast<UINT8>(ShiftRight(Value, Entry->GreenPosition) & Entry->GreenMask);
    Pixel.Red = static_cast<UINT8>(ShiftRight(Value, Entry->RedPosition) & Entry->RedMask);
    Pixel.Reserved = 0;
    return Pixel;
  }

  // The low BytesPerPixel bytes of the packed value, least significant first.
  void StorePixel(UINTN X, UINTN Y, UINT32 Packed) const {
    const UINT8 Bytes[4] = {static_cast<UINT8>(Packed), static_cast<UINT8>(Packed >> 8),
                            static_cast<UINT8>(Packed >> 16), static_cast<UINT8>(Packed >> 24)};
    Bs()->CopyMem(Shadow + Offset(X, Y), Bytes, BytesPerPixel);
  }

  void ShowSpan(UINTN X, UINTN Y, UINTN Width) const {
    Bs()->CopyMem(FrameBuffer + Offset(X, Y), Shadow + Offset(X, Y), Width * BytesPerPixel);
  }
};

EFI_GRAPHICS_OUTPUT_BLT_PIXEL *CallerPixel(EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Buffer, UINTN Delta,
                                           UINTN X, UINTN Y) {
  return reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(reinterpret_cast<UINT8 *>(Buffer) +
                                                           Y * Delta) + X;
}

void VideoFill(const ScreenLayout &Screen, const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &Colour, UINTN X,
               UINTN Y, UINTN Width, UINTN Height) {
  const UINT32 Packed = Screen.Pack(Colour);
  for (UINTN J = 0; J < Width; ++J) Screen.StorePixel(X + J, Y, Packed);
  const UINT8 *FirstRow = Screen.Shadow + Screen.Offset(X, Y);
  const UINTN Span = Width * Screen.BytesPerPixel;
  for (UINTN I = 1; I < Height; ++I) Bs()->CopyMem(Screen.Shadow + Screen.Offset(X, Y + I), FirstRow, Span);
  for (UINTN I = 0; I < Height; ++I) Bs()->CopyMem(Screen.FrameBuffer + Screen.Offset(X, Y + I), FirstRow, Span);
}

void VideoToBuffer(const ScreenLayout &Screen, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Buffer, UINTN Delta,
                   UINTN SourceX, UINTN SourceY, UINTN DestinationX, UINTN DestinationY,
                   UINTN Width, UINTN Height) {
  for (UINTN I = 0; I < Height; ++I) {
    const UINT8 *Source = Screen.Shadow + Screen.Offset(SourceX, SourceY + I);
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Target = CallerPixel(Buffer, Delta, DestinationX, DestinationY + I);
    for (UINTN J = 0; J < Width; ++J, Source += Screen.BytesPerPixel) Target[J] = Screen.Unpack(Source);
  }
}

void BufferToVideo(const ScreenLayout &Screen, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Buffer, UINTN Delta,
                   UINTN SourceX, UINTN SourceY, UINTN DestinationX, UINTN DestinationY,
                   UINTN Width, UINTN Height) {
  for (UINTN I = 0; I < Height; ++I) {
    const EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Source = CallerPixel(Buffer, Delta, SourceX, SourceY + I);
    for (UINTN J = 0; J < Width; ++J) Screen.StorePixel(DestinationX + J, DestinationY + I, Screen.Pack(Source[J]));
    Screen.ShowSpan(DestinationX, DestinationY + I, Width);
  }
}

void VideoToVideo(const ScreenLayout &Screen, UINTN SourceX, UINTN SourceY, UINTN DestinationX,
                  UINTN DestinationY, UINTN Width, UINTN Height) {
  const UINTN Span = Width * Screen.BytesPerPixel;
  // Moving down, the bottom row goes first so that no source row is overwritten before
  // it is copied; moving up or sideways, the top row goes first.
  const bool Downward = DestinationY > SourceY;
  for (UINTN Step = 0; Step < Height; ++Step) {
    const UINTN I = Downward ? Height - 1 - Step : Step;
    Bs()->CopyMem(Screen.Shadow + Screen.Offset(DestinationX, DestinationY + I),
                  Screen.Shadow + Screen.Offset(SourceX, SourceY + I), Span);
    Screen.ShowSpan(DestinationX, DestinationY + I, Width);
  }
}

}  // namespace

EFI_STATUS EFIAPI LinearBlt(EFI_GRAPHICS_OUTPUT_PROTOCOL *This, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                            EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX,
                            UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width,
                            UINTN Height, UINTN Delta) {
  const VideoModeEntry *Current = nullptr;
  EFI_STATUS Status = CheckBltArguments(This, BltBuffer, BltOperation, SourceX, SourceY,
                                        DestinationX, DestinationY, Width, Height, &Current);
  if (EFI_ERROR(Status)) return Status;
  const VideoModeEntry &Entry = *Current;
  VideoDevice *Device = DeviceFromGraphicsOutput(This);
  if (Device->FrameBufferShadow == nullptr) return EFI_DEVICE_ERROR;

  if (Delta == 0) Delta = Width * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);

  const ScreenLayout Screen = {
      Device->FrameBufferShadow,
      reinterpret_cast<UINT8 *>(static_cast<UINTN>(Entry.FrameBufferBase)),
      Entry.BytesPerScanLine,
      Entry.BitsPerPixel / 8,
      &Entry,
  };

  NotifyTplSection Raised;
  switch (BltOperation) {
    case EfiBltVideoFill:
      VideoFill(Screen, BltBuffer[0], DestinationX, DestinationY, Width, Height);
      break;
    case EfiBltVideoToBltBuffer:
      VideoToBuffer(Screen, BltBuffer, Delta, SourceX, SourceY, DestinationX, DestinationY, Width, Height);
      break;
    case EfiBltBufferToVideo:
      BufferToVideo(Screen, BltBuffer, Delta, SourceX, SourceY, DestinationX, DestinationY, Width, Height);
      break;
    default:
      VideoToVideo(Screen, SourceX, SourceY, DestinationX, DestinationY, Width, Height);
      break;
  }
  return EFI_SUCCESS;
}
