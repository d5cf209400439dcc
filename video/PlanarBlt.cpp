// Blt on the VGA planar fallback mode. Pixels live in VGA memory only: writes go
// through the graphics controller's write modes, reads go plane by plane into the
// planar shadow, which holds nothing between operations.
#include "BltCommon.h"
#include "VgaAccess.h"
#include "VgaMemory.h"
#include "VgaPlanar.h"

namespace {

// Mask of the first byte of a span by the span's start bit (x AND 7).
constexpr UINT8 VgaLeftEdgeMasks[] = {0xFF, 0x7F, 0x3F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
// Mask of the last byte of a span by the span's end bit (x AND 7 of its last pixel).
constexpr UINT8 VgaRightEdgeMasks[] = {0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};
// The bit of pixel x in its byte, by x AND 7: the leftmost pixel is the top bit.
constexpr UINT8 VgaPixelBitMasks[] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};
static_assert(sizeof(VgaLeftEdgeMasks) == 8 && sizeof(VgaRightEdgeMasks) == 8 &&
              sizeof(VgaPixelBitMasks) == 8);

// Colours of the sixteen indices as 0x00RRGGBB; stored little-endian into a Blt pixel
// this gives Blue, Green, Red and a zero Reserved byte. Aligned as its elements, not on
// the 16-byte boundary the compiler gives larger arrays.
alignas(UINT32) constexpr UINT32 VgaPalette16[] = {
    0x000000, 0x000098, 0x009800, 0x009898, 0x980000, 0x980098, 0x989800, 0x989898,
    0x101010, 0x1010FF, 0x10FF10, 0x10FFFF, 0xFF1010, 0xFF10F0, 0xFFFF10, 0xFFFFFF,
};
constexpr UINT8 VgaPaletteSize = sizeof(VgaPalette16) / sizeof(VgaPalette16[0]);
static_assert(VgaPaletteSize == 16);

// One graphics controller register, through the VGA access layer.
void ProgramGraphicsRegister(EFI_PCI_IO_PROTOCOL *PciIo, VgaGraphicsRegister Index, UINT8 Value) {
  VgaWriteGraphics(PciIo, Index, Value);
}

// Map Mask to all four planes, so that writes store every bit of a colour index.
void EnableAllPlanes(EFI_PCI_IO_PROTOCOL *PciIo) {
  // The BIOS mode set enables all four planes, but another agent may have left fewer:
  // a plane left out would keep its old bits and change the colour.
  VgaWriteSequencer(PciIo, VgaMapMask, VgaMapMaskAllPlanes);
}

// Copies a rectangle of BytesPerLine x Lines bytes of all four planes, starting at
// VideoAddress in VGA memory, to the same place of each plane in the shadow.
// ShadowAddress is that place in plane 0.
void LoadPlanarShadow(EFI_PCI_IO_PROTOCOL *PciIo, EFI_PHYSICAL_ADDRESS VideoAddress,
                      UINT8 *ShadowAddress, UINTN BytesPerLine, UINTN Lines) {
  // Read mode 0 returns the plane that Read Map Select names.
  ProgramGraphicsRegister(PciIo, VgaGraphicsMode, VgaGraphicsModeWrite0);
  for (UINT8 Plane = 0; Plane < VgaPlaneCount; ++Plane) {
    ProgramGraphicsRegister(PciIo, VgaReadMapSelect, Plane);
    UINT8 *PlaneStart = ShadowAddress + Plane * VgaPlaneSize;
    for (UINTN Line = 0; Line < Lines; ++Line) {
      const EFI_PHYSICAL_ADDRESS From = VideoAddress + Line * VgaPlaneBytesPerLine;
      UINT8 *To = PlaneStart + Line * VgaPlaneBytesPerLine;
      for (UINTN Byte = 0; Byte < BytesPerLine; ++Byte) {
        To[Byte] = VgaMemoryRead8(From + Byte);
      }
    }
  }
}

// The colour index of screen pixel (X, Y) as the shadow holds it.
UINT8 ShadowPixelIndex(const UINT8 *Shadow, UINTN X, UINTN Y) {
  const UINTN Byte = Y * VgaPlaneBytesPerLine + X / 8;
  const UINT8 Mask = VgaPixelBitMasks[X & 7];
  UINT8 Index = 0;
  for (UINTN Plane = 0; Plane < VgaPlaneCount; ++Plane) {
    if ((Shadow[Plane * VgaPlaneSize + Byte] & Mask) != 0) Index |= static_cast<UINT8>(1u << Plane);
  }
  return Index;
}

// The palette colour of screen pixel (X, Y) as the shadow holds it.
void ShadowPixelToBltPixel(const UINT8 *Shadow, UINTN X, UINTN Y,
                           EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Pixel) {
  const UINT32 Colour = VgaPalette16[ShadowPixelIndex(Shadow, X, Y)];
  Pixel->Blue = static_cast<UINT8>(Colour);
  Pixel->Green = static_cast<UINT8>(Colour >> 8);
  Pixel->Red = static_cast<UINT8>(Colour >> 16);
  Pixel->Reserved = 0;
}

// The 4-bit index of a Blt colour: a palette colour gives its own index; any other
// colour has bit 2, 1 or 0 for a red, green or blue component of 0x80 and up, and bit 3
// when a component reaches 0xC0, unless that component is the only one not zero.
UINT8 BltPixelToVgaIndex(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Pixel) {
  const UINT8 Red = Pixel->Red, Green = Pixel->Green, Blue = Pixel->Blue;
  // A colour that this Blt reports for an index goes back to that index, so that a
  // rectangle read and written back keeps its colours: the rule below can never give
  // index 8, whose palette colour has no component at half.
  const UINT32 Colour = (static_cast<UINT32>(Red) << 16) | (static_cast<UINT32>(Green) << 8) | Blue;
  for (UINT8 Index = 0; Index < VgaPaletteSize; ++Index)
    if (VgaPalette16[Index] == Colour) return Index;

  UINT8 Index = 0;
  if (Red >= 0x80) Index |= 4;
  if (Green >= 0x80) Index |= 2;
  if (Blue >= 0x80) Index |= 1;
  // A saturated primary stays the dark index: the bright ones carry a tint of the others.
  // A component of 0xC0 and up with both others zero is exactly a colour with one
  // component set that is bright.
  const int Components = (Red != 0) + (Green != 0) + (Blue != 0);
  if ((Red >= 0xC0 || Green >= 0xC0 || Blue >= 0xC0) && Components != 1) Index |= 8;
  return Index;
}

// Write mode 2 with the data replacing what the latches hold: each byte written is a
// colour index for the pixels the Bit Mask lets through, stored into all four planes.
void SelectWriteMode2(EFI_PCI_IO_PROTOCOL *PciIo) {
  EnableAllPlanes(PciIo);
  ProgramGraphicsRegister(PciIo, VgaGraphicsMode, VgaGraphicsModeWrite2);
  ProgramGraphicsRegister(PciIo, VgaDataRotate, VgaDataRotateReplace);
}

EFI_PHYSICAL_ADDRESS LineAddress(const VideoModeEntry &Mode, UINTN Y) {
  return Mode.FrameBufferBase + Y * VgaPlaneBytesPerLine;
}

// Writes Width colour indices from Indices to a row starting at pixel DestinationX.
// Pixels sharing a bit position share a Bit Mask, so the mask is programmed once per
// phase rather than once per pixel. Each byte is read first: in write mode 2 the bits
// outside the mask come from the latches, which the read fills with the byte as it is.
// Expects write mode 2 with data replacing.
void WritePlanarRow(EFI_PCI_IO_PROTOCOL *PciIo, EFI_PHYSICAL_ADDRESS Line, UINTN DestinationX,
                    UINTN Width, const UINT8 *Indices) {
  for (UINTN Phase = 0; Phase < 8; ++Phase) {
    ProgramGraphicsRegister(PciIo, VgaBitMask, VgaPixelBitMasks[(DestinationX + Phase) & 7]);
    for (UINTN Pixel = Phase; Pixel < Width; Pixel += 8) {
      const EFI_PHYSICAL_ADDRESS Address = Line + (DestinationX + Pixel) / 8;
      (void)VgaMemoryRead8(Address);
      VgaMemoryWrite8(Address, Indices[Pixel]);
    }
  }
}

// Reads and rewrites one byte per line so that only the masked bits change.
void FillPartialColumn(EFI_PCI_IO_PROTOCOL *PciIo, const VideoModeEntry &Mode, UINTN Column,
                       UINTN Y, UINTN Height, UINT8 Mask, UINT8 Colour) {
  ProgramGraphicsRegister(PciIo, VgaBitMask, Mask);
  for (UINTN Row = 0; Row < Height; ++Row) {
    const EFI_PHYSICAL_ADDRESS Address = LineAddress(Mode, Y + Row) + Column;
    (void)VgaMemoryRead8(Address);
    VgaMemoryWrite8(Address, Colour);
  }
}

void VideoFill(VideoDevice *Device, const VideoModeEntry &Mode,
               const EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Colour, UINTN X, UINTN Y, UINTN Width,
               UINTN Height) {
  EFI_PCI_IO_PROTOCOL *PciIo = Device->PciIo;
  const UINT8 Index = BltPixelToVgaIndex(Colour);
  const UINTN LastX = X + Width - 1;
  const UINTN First = X / 8;
  const UINTN Last = LastX / 8;
  UINT8 LeftMask = VgaLeftEdgeMasks[X & 7];
  UINT8 RightMask = VgaRightEdgeMasks[LastX & 7];
  if (First == Last) {
    LeftMask &= RightMask;
    RightMask = 0xFF;  // the one byte is the left edge; there is no right edge
  }
  const bool LeftPartial = LeftMask != 0xFF;
  const bool RightPartial = RightMask != 0xFF;
  // Full bytes, half-open [RunStart, RunEnd).
  const UINTN RunStart = LeftPartial ? First + 1 : First;
  const UINTN RunEnd = RightPartial ? Last : Last + 1;

  SelectWriteMode2(PciIo);
  if (LeftPartial) {
    FillPartialColumn(PciIo, Mode, First, Y, Height, LeftMask, Index);
  }
  if (RunStart < RunEnd) {
    // Under a full mask the latches play no part: no read is needed.
    ProgramGraphicsRegister(PciIo, VgaBitMask, 0xFF);
    for (UINTN Row = 0; Row < Height; ++Row) {
      const EFI_PHYSICAL_ADDRESS Line = LineAddress(Mode, Y + Row);
      for (UINTN Column = RunStart; Column < RunEnd; ++Column) {
        VgaMemoryWrite8(Line + Column, Index);
      }
    }
  }
  if (RightPartial) {
    FillPartialColumn(PciIo, Mode, Last, Y, Height, RightMask, Index);
  }
}

// Loads the byte columns and lines that hold the rectangle, in all four planes.
void LoadRectangle(VideoDevice *Device, const VideoModeEntry &Mode, UINTN X, UINTN Y,
                   UINTN Width, UINTN Height) {
  const UINTN Offset = Y * VgaPlaneBytesPerLine + X / 8;
  LoadPlanarShadow(Device->PciIo, Mode.FrameBufferBase + Offset, Device->PlanarShadow + Offset,
                   (X + Width - 1) / 8 - X / 8 + 1, Height);
}

void VideoToBuffer(VideoDevice *Device, const VideoModeEntry &Mode,
                   EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Buffer, UINTN Stride, UINTN SourceX,
                   UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width,
                   UINTN Height) {
  LoadRectangle(Device, Mode, SourceX, SourceY, Width, Height);
  for (UINTN Row = 0; Row < Height; ++Row) {
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Out = Buffer + (DestinationY + Row) * Stride + DestinationX;
    for (UINTN Column = 0; Column < Width; ++Column) {
      ShadowPixelToBltPixel(Device->PlanarShadow, SourceX + Column, SourceY + Row, &Out[Column]);
    }
  }
}

void BufferToVideo(VideoDevice *Device, const VideoModeEntry &Mode,
                   const EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Buffer, UINTN Stride, UINTN SourceX,
                   UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width,
                   UINTN Height) {
  EFI_PCI_IO_PROTOCOL *PciIo = Device->PciIo;
  UINT8 *Indices = Device->ScanLineBuffer;
  SelectWriteMode2(PciIo);
  for (UINTN Row = 0; Row < Height; ++Row) {
    const EFI_GRAPHICS_OUTPUT_BLT_PIXEL *In = Buffer + (SourceY + Row) * Stride + SourceX;
    for (UINTN Column = 0; Column < Width; ++Column) {
      Indices[Column] = BltPixelToVgaIndex(&In[Column]);
    }
    WritePlanarRow(PciIo, LineAddress(Mode, DestinationY + Row), DestinationX, Width, Indices);
  }
}

void VideoToVideo(VideoDevice *Device, const VideoModeEntry &Mode, UINTN SourceX, UINTN SourceY,
                  UINTN DestinationX, UINTN DestinationY, UINTN Width, UINTN Height) {
  EFI_PCI_IO_PROTOCOL *PciIo = Device->PciIo;
  // Rows move top-down when the destination is not below the source, bottom-up otherwise,
  // so that a row is never overwritten before it has been copied.
  const bool Downward = DestinationY > SourceY;
  auto RowAt = [Downward, Height](UINTN Step) { return Downward ? Height - 1 - Step : Step; };

  if ((SourceX & 7) == 0 && (DestinationX & 7) == 0 && (Width & 7) == 0) {
    // Each byte read fills the latches with eight pixels of all four planes and each
    // byte written in write mode 1 stores them: whole bytes move inside the adapter.
    EnableAllPlanes(PciIo);
    ProgramGraphicsRegister(PciIo, VgaGraphicsMode, VgaGraphicsModeWrite1);
    for (UINTN Step = 0; Step < Height; ++Step) {
      const UINTN Row = RowAt(Step);
      const EFI_PHYSICAL_ADDRESS Destination = LineAddress(Mode, DestinationY + Row) + DestinationX / 8;
      const EFI_PHYSICAL_ADDRESS Source = LineAddress(Mode, SourceY + Row) + SourceX / 8;
      // Through the pass-through BAR the copy always lands. Within one row the bytes go
      // in the order that keeps an overlap right.
      (void)VgaCopyMemory(PciIo, EfiPciIoWidthUint8, EFI_PCI_IO_PASS_THROUGH_BAR, Destination,
                          Source, Width / 8);
    }
    return;
  }

  // Source and destination bytes do not line up: take the whole source into the shadow,
  // then write each of its rows as colour indices at the destination. The shadow keeps
  // the source as it was before the first write, so overlapping rectangles come out
  // right; the rows still go in the same order as above.
  LoadRectangle(Device, Mode, SourceX, SourceY, Width, Height);
  UINT8 *Indices = Device->ScanLineBuffer;
  SelectWriteMode2(PciIo);
  for (UINTN Step = 0; Step < Height; ++Step) {
    const UINTN Row = RowAt(Step);
    for (UINTN Column = 0; Column < Width; ++Column) {
      Indices[Column] = ShadowPixelIndex(Device->PlanarShadow, SourceX + Column, SourceY + Row);
    }
    WritePlanarRow(PciIo, LineAddress(Mode, DestinationY + Row), DestinationX, Width, Indices);
  }
}

}  // namespace

EFI_STATUS EFIAPI PlanarBlt(EFI_GRAPHICS_OUTPUT_PROTOCOL *This,
                            EFI_GRAPHICS_OUTPUT_BLT_PIXEL *BltBuffer,
                            EFI_GRAPHICS_OUTPUT_BLT_OPERATION BltOperation, UINTN SourceX,
                            UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width,
                            UINTN Height, UINTN Delta) {
  const VideoModeEntry *Current = nullptr;
  EFI_STATUS Status = CheckBltArguments(This, BltBuffer, BltOperation, SourceX, SourceY,
                                        DestinationX, DestinationY, Width, Height, &Current);
  if (EFI_ERROR(Status)) return Status;
  const VideoModeEntry &Mode = *Current;
  VideoDevice *Device = DeviceFromGraphicsOutput(This);
  // The caller's rows are addressed in whole pixels: a row's bytes rounded down.
  const UINTN Stride = CallerRowBytes(Delta, Width) / sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);

  NotifyTplSection Section;
  switch (BltOperation) {
    case EfiBltVideoFill:
      VideoFill(Device, Mode, BltBuffer, DestinationX, DestinationY, Width, Height);
      break;
    case EfiBltVideoToBltBuffer:
      VideoToBuffer(Device, Mode, BltBuffer, Stride, SourceX, SourceY, DestinationX,
                    DestinationY, Width, Height);
      break;
    case EfiBltBufferToVideo:
      BufferToVideo(Device, Mode, BltBuffer, Stride, SourceX, SourceY, DestinationX,
                    DestinationY, Width, Height);
      break;
    default:
      VideoToVideo(Device, Mode, SourceX, SourceY, DestinationX, DestinationY, Width, Height);
      break;
  }
  return EFI_SUCCESS;
}
