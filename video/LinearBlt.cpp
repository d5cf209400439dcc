// Blt on a linear frame buffer. Every pixel is read from and written to the
// system-memory shadow; the frame buffer only receives whole row spans, and is never
// read: reads of video memory across the bus are slow. Rows are converted whole, with
// a fast path for the layout adapters offer (8-bit red, green and blue at bits 16, 8
// and 0, in 32 and in 24 bits per pixel; 24-bit rows with one byte shuffle where the
// processor has SSSE3, with SSE2 alone elsewhere) and a field-by-field path for every
// other.
#include "BltCommon.h"

namespace {

constexpr UINT32 ShiftLeft(UINT32 Value, UINT8 Position) {
  return Position < 32 ? Value << Position : 0;
}
constexpr UINT32 ShiftRight(UINT32 Value, UINT8 Position) {
  return Position < 32 ? Value >> Position : 0;
}

// A caller's pixel is blue, green, red, reserved in memory: read as a little-endian
// word it is the direct layout with the reserved byte on top, which the screen gets as 0.
constexpr UINT32 DirectColourBits = 0x00FFFFFF;

// Sixteen bytes handled as one: four 32-bit pixels, or four 24-bit ones and a part, at
// any alignment (neither a caller's pixel array nor a 24-bit row need be aligned). The
// compiler turns these into single SSE operations whatever the optimisation level, where
// its own loop vectoriser gives up at the smallest code size. The pixels left over at
// the end of a row take the field-by-field path.
typedef UINT8 ByteVector __attribute__((vector_size(16)));
typedef UINT32 WordVector __attribute__((vector_size(16)));
typedef UINT64 PairVector __attribute__((vector_size(16)));
template <typename Vector>
Vector LoadVector(const VOID *Bytes) {
  Vector Value;
  __builtin_memcpy(&Value, Bytes, sizeof(Value));
  return Value;
}
template <typename Vector>
void StoreVector(VOID *Bytes, Vector Value) {
  __builtin_memcpy(Bytes, &Value, sizeof(Value));
}

// A 24-bit row is converted four pixels (twelve bytes) at a time, with sixteen bytes
// loaded or stored: the four bytes past the twelve belong to the next two pixels of the
// row, which are read again or written over afterwards. So the blocks of a row of Width
// leave at least two of its pixels to what follows them.
constexpr UINTN Blocks24(UINTN Width) { return Width < 6 ? 0 : (Width - 2) / 4; }

// Four caller pixels to four 24-bit ones, and back, with one byte shuffle (SSSE3): an
// extension every x86-64 processor of the last fifteen years has but the x86-64
// baseline lacks, so these run only where CPUID reports it. Without it, 24-bit rows take
// the SSE2 form below.
__attribute__((target("ssse3"))) void PackDirect24Shuffled(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Source,
                                                          UINT8 *Target, UINTN Blocks) {
  for (; Blocks != 0; --Blocks, Source += 4, Target += 12) {
    const ByteVector Bytes = LoadVector<ByteVector>(Source);
    StoreVector(Target, __builtin_shufflevector(Bytes, Bytes, 0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13,
                                                14, -1, -1, -1, -1));
  }
}
__attribute__((target("ssse3"))) void UnpackDirect24Shuffled(const UINT8 *Source,
                                                            EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Target,
                                                            UINTN Blocks) {
  for (; Blocks != 0; --Blocks, Source += 12, Target += 4)
    StoreVector(Target, __builtin_shufflevector(LoadVector<ByteVector>(Source), ByteVector{}, 0,
                                                1, 2, 16, 3, 4, 5, 16, 6, 7, 8, 16, 9, 10, 11, 16));
}

// The same four pixels with SSE2 alone, which every x86-64 processor has.
void PackDirect24(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Source, UINT8 *Target, UINTN Blocks) {
  for (; Blocks != 0; --Blocks, Source += 4, Target += 12) {
    // Each half packs its two pixels into its low six bytes; moving the whole down by two
    // bytes brings the upper half's six next to the lower half's.
    const PairVector Pairs = LoadVector<PairVector>(Source);
    const PairVector Packed =
        (Pairs & DirectColourBits) | ((Pairs >> 8) & (UINT64{DirectColourBits} << 24));
    const ByteVector Bytes = __builtin_bit_cast(ByteVector, Packed);
    const ByteVector Upper = __builtin_shufflevector(Bytes, ByteVector{}, 16, 16, 16, 16, 16, 16,
                                                     8, 9, 10, 11, 12, 13, 14, 15, 16, 16);
    StoreVector(Target, (Bytes & ByteVector{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}) | Upper);
  }
}
void UnpackDirect24(const UINT8 *Source, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Target, UINTN Blocks) {
  for (; Blocks != 0; --Blocks, Source += 12, Target += 4) {
    // The lower half takes bytes 0 to 7 and the upper half bytes 6 to 13, two pixels
    // each in their low six bytes, which then spread to the two words of the half.
    const ByteVector Bytes = LoadVector<ByteVector>(Source);
    const ByteVector Raised = __builtin_shufflevector(Bytes, ByteVector{}, 16, 16, 0, 1, 2, 3, 4,
                                                      5, 6, 7, 8, 9, 10, 11, 12, 13);
    const PairVector Halves = __builtin_shufflevector(
        __builtin_bit_cast(PairVector, Bytes), __builtin_bit_cast(PairVector, Raised), 0, 3);
    StoreVector(Target, (Halves & DirectColourBits) |
                            ((Halves << 8) & (UINT64{DirectColourBits} << 32)));
  }
}

// Eight 32-bit pixels a step, the reserved byte cleared on the way in either direction.
void CopyDirect32(const VOID *Source, VOID *Target, UINTN Blocks) {
  auto *From = static_cast<const UINT8 *>(Source);
  auto *To = static_cast<UINT8 *>(Target);
  for (; Blocks != 0; --Blocks, From += 32, To += 32) {
    StoreVector(To, LoadVector<WordVector>(From) & DirectColourBits);
    StoreVector(To + 16, LoadVector<WordVector>(From + 16) & DirectColourBits);
  }
}

// What the current mode tells about the layout of a pixel and a row.
struct ScreenLayout {
  UINT8 *Shadow;
  UINT8 *FrameBuffer;
  UINT8 *Line;  // the scan-line buffer, where rows are packed before they are shown
  UINTN BytesPerScanLine;
  UINTN BytesPerPixel;
  const VideoModeEntry *Entry;
  bool Direct;       // 8-bit red at 16, green at 8, blue at 0
  bool Ssse3;         // the processor has the byte shuffle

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
  void PutPixel(UINT8 *Target, UINT32 Packed) const {
    for (UINTN I = 0; I < BytesPerPixel; ++I) Target[I] = static_cast<UINT8>(Packed >> (8 * I));
  }

  // Width caller pixels into Target, packed as the screen holds them. Out of line: once
  // per row.
  OUT_OF_LINE void PackRow(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Source, UINT8 *Target,
                           UINTN Width) const {
    UINTN Done = 0;
    if (Direct && BytesPerPixel == 4) {
      Done = Width & ~UINTN{7};
      CopyDirect32(Source, Target, Width / 8);
    } else if (Direct) {
      Done = 4 * Blocks24(Width);
      if (Ssse3)
        PackDirect24Shuffled(Source, Target, Done / 4);
      else
        PackDirect24(Source, Target, Done / 4);
    }
    for (Target += Done * BytesPerPixel; Done < Width; ++Done, Target += BytesPerPixel)
      PutPixel(Target, Pack(Source[Done]));
  }

  // Width screen pixels from Source into the caller's pixels, reserved bytes 0.
  void UnpackRow(const UINT8 *Source, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Target, UINTN Width) const {
    UINTN Done = 0;
    if (Direct && BytesPerPixel == 4) {
      Done = Width & ~UINTN{7};
      CopyDirect32(Source, Target, Width / 8);
    } else if (Direct) {
      Done = 4 * Blocks24(Width);
      if (Ssse3)
        UnpackDirect24Shuffled(Source, Target, Done / 4);
      else
        UnpackDirect24(Source, Target, Done / 4);
    }
    for (Source += Done * BytesPerPixel; Done < Width; ++Done, Source += BytesPerPixel)
      Target[Done] = Unpack(Source);
  }

  // Where in the scan-line buffer to pack the row bound for shadow offset At: at the
  // same offset within a cache line, so that the copies read and write lines aligned
  // alike. A copy whose target runs a few bytes ahead of its source within a page
  // costs several times a plain one on x86, where the store to one and the next load
  // from the other look alike to the processor.
  UINT8 *LineFor(UINTN At) const {
    const UINTN Misalignment = reinterpret_cast<UINTN>(Shadow) + At - reinterpret_cast<UINTN>(Line);
    return Line + (Misalignment & (ScanLineSlack - 1));
  }

  // A packed row into the shadow and onto the screen.
  void ShowRow(UINTN At, const UINT8 *Packed, UINTN Width) const {
    const UINTN Span = Width * BytesPerPixel;
    CopyMem(Shadow + At, Packed, Span);
    CopyMem(FrameBuffer + At, Packed, Span);
  }
};

// The caller's rows are addressed in bytes, RowBytes apart.
EFI_GRAPHICS_OUTPUT_BLT_PIXEL *CallerPixel(EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Buffer, UINTN RowBytes,
                                           UINTN X, UINTN Y) {
  return reinterpret_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(reinterpret_cast<UINT8 *>(Buffer) +
                                                           Y * RowBytes) + X;
}

void VideoFill(const ScreenLayout &Screen, const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &Colour, UINTN X,
               UINTN Y, UINTN Width, UINTN Height) {
  const UINT32 Packed = Screen.Pack(Colour);
  const UINTN First = Screen.Offset(X, Y), Span = Width * Screen.BytesPerPixel;
  UINT8 *Row = Screen.LineFor(First);
  for (UINTN J = 0; J < Width; ++J) Screen.PutPixel(Row + J * Screen.BytesPerPixel, Packed);
  // The other rows copy the shadow's first: rows sit a whole number of scan lines apart
  // whatever their alignment.
  CopyMem(Screen.Shadow + First, Row, Span);
  const UINT8 *FirstRow = Screen.Shadow + First;
  for (UINTN I = 1; I < Height; ++I)
    CopyMem(Screen.Shadow + Screen.Offset(X, Y + I), FirstRow, Span);
  for (UINTN I = 0; I < Height; ++I)
    CopyMem(Screen.FrameBuffer + Screen.Offset(X, Y + I), FirstRow, Span);
}

void VideoToBuffer(const ScreenLayout &Screen, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Buffer, UINTN RowBytes,
                   UINTN SourceX, UINTN SourceY, UINTN DestinationX, UINTN DestinationY,
                   UINTN Width, UINTN Height) {
  for (UINTN I = 0; I < Height; ++I)
    Screen.UnpackRow(Screen.Shadow + Screen.Offset(SourceX, SourceY + I),
                     CallerPixel(Buffer, RowBytes, DestinationX, DestinationY + I), Width);
}

void BufferToVideo(const ScreenLayout &Screen, EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Buffer, UINTN RowBytes,
                   UINTN SourceX, UINTN SourceY, UINTN DestinationX, UINTN DestinationY,
                   UINTN Width, UINTN Height) {
  for (UINTN I = 0; I < Height; ++I) {
    const UINTN At = Screen.Offset(DestinationX, DestinationY + I);
    UINT8 *Row = Screen.LineFor(At);
    Screen.PackRow(CallerPixel(Buffer, RowBytes, SourceX, SourceY + I), Row, Width);
    Screen.ShowRow(At, Row, Width);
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
    const UINTN Target = Screen.Offset(DestinationX, DestinationY + I);
    CopyMem(Screen.Shadow + Target, Screen.Shadow + Screen.Offset(SourceX, SourceY + I), Span);
    CopyMem(Screen.FrameBuffer + Target, Screen.Shadow + Target, Span);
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

  const UINTN RowBytes = CallerRowBytes(Delta, Width);
  const ScreenLayout Screen = {
      .Shadow = Device->FrameBufferShadow,
      .FrameBuffer = reinterpret_cast<UINT8 *>(static_cast<UINTN>(Entry.FrameBufferBase)),
      .Line = Device->ScanLineBuffer,
      .BytesPerScanLine = Entry.BytesPerScanLine,
      .BytesPerPixel = Entry.BitsPerPixel / 8,
      .Entry = &Entry,
      .Direct = ColourLayoutOf(Entry) == ColourLayout::BlueGreenRed8,
      .Ssse3 = gProcessorFeatures.Ssse3 != FALSE,
  };

  NotifyTplSection Raised;
  switch (BltOperation) {
    case EfiBltVideoFill:
      VideoFill(Screen, BltBuffer[0], DestinationX, DestinationY, Width, Height);
      break;
    case EfiBltVideoToBltBuffer:
      VideoToBuffer(Screen, BltBuffer, RowBytes, SourceX, SourceY, DestinationX, DestinationY, Width,
                    Height);
      break;
    case EfiBltBufferToVideo:
      BufferToVideo(Screen, BltBuffer, RowBytes, SourceX, SourceY, DestinationX, DestinationY, Width,
                    Height);
      break;
    default:
      VideoToVideo(Screen, SourceX, SourceY, DestinationX, DestinationY, Width, Height);
      break;
  }
  return EFI_SUCCESS;
}
