// The pixel pattern: coloured fills (edges off byte boundaries, so that the planar mode
// draws partial bytes), a gradient taken from a caller buffer at a source offset with a
// row pitch wider than the rectangle, two overlapping screen-to-screen copies (one off
// and one on byte boundaries), then the whole screen read back. Every coordinate lies
// inside 640x480. The same numbers are in test_real_video_bios.py.
#include "BltPattern.h"

namespace {

struct Fill {
  UINT32 X, Y, Width, Height;
  UINT8 Red, Green, Blue;
};
constexpr Fill Fills[] = {
    {3, 5, 250, 60, 0xFF, 0x00, 0x00},    {101, 41, 199, 83, 0x10, 0xC0, 0x10},
    {261, 17, 13, 200, 0xFF, 0xFF, 0x00}, {320, 100, 200, 150, 0x00, 0x00, 0xFF},
    {400, 300, 1, 1, 0xFF, 0xFF, 0xFF},   {7, 470, 633, 3, 0x80, 0x80, 0x80},
    {560, 20, 70, 40, 0xFF, 0x10, 0xF0},  {600, 400, 33, 50, 0x98, 0x98, 0x00},
    // The sixteen colours of the planar mode's palette in a row of squares, edges off
    // byte boundaries: each must come back as itself, dark grey (0x101010) included.
    {5, 350, 35, 40, 0x00, 0x00, 0x00},   {42, 350, 35, 40, 0x00, 0x00, 0x98},
    {79, 350, 35, 40, 0x00, 0x98, 0x00},  {116, 350, 35, 40, 0x00, 0x98, 0x98},
    {153, 350, 35, 40, 0x98, 0x00, 0x00}, {190, 350, 35, 40, 0x98, 0x00, 0x98},
    {227, 350, 35, 40, 0x98, 0x98, 0x00}, {264, 350, 35, 40, 0x98, 0x98, 0x98},
    {301, 350, 35, 40, 0x10, 0x10, 0x10}, {338, 350, 35, 40, 0x10, 0x10, 0xFF},
    {375, 350, 35, 40, 0x10, 0xFF, 0x10}, {412, 350, 35, 40, 0x10, 0xFF, 0xFF},
    {449, 350, 35, 40, 0xFF, 0x10, 0x10}, {486, 350, 35, 40, 0xFF, 0x10, 0xF0},
    {523, 350, 35, 40, 0xFF, 0xFF, 0x10}, {560, 350, 35, 40, 0xFF, 0xFF, 0xFF},
};
constexpr UINT8 Background[3] = {0x30, 0x40, 0x50};

// The caller's gradient buffer and the rectangle taken from it.
constexpr UINT32 GradientWidth = 300, GradientHeight = 140;
constexpr UINT32 GradientSourceX = 17, GradientSourceY = 9;
constexpr UINT32 GradientX = 45, GradientY = 200, GradientCopyWidth = 256, GradientCopyHeight = 112;

struct Copy {
  UINT32 SourceX, SourceY, X, Y, Width, Height;
};
constexpr Copy Copies[] = {
    {40, 190, 53, 207, 300, 130},  // down and right, off byte boundaries
    {320, 96, 304, 80, 160, 100},  // up and left, on byte boundaries
};

// The sixteen colours of the planar mode (0x00RRGGBB by index), and how a 24-bit colour
// becomes one of them: one of the sixteen becomes its own index; any other colour gets a
// half-bright bit per component at 0x80, the bright bit when any component reaches
// 0xC0, except for a pure primary, which stays the dark one.
constexpr UINT32 Palette16[16] = {
    0x000000, 0x000098, 0x009800, 0x009898, 0x980000, 0x980098, 0x989800, 0x989898,
    0x101010, 0x1010FF, 0x10FF10, 0x10FFFF, 0xFF1010, 0xFF10F0, 0xFFFF10, 0xFFFFFF,
};

UINT8 ColourIndex(const EFI_GRAPHICS_OUTPUT_BLT_PIXEL &P) {
  const UINT32 Colour = (static_cast<UINT32>(P.Red) << 16) | (static_cast<UINT32>(P.Green) << 8) | P.Blue;
  for (UINT8 Palette = 0; Palette < 16; ++Palette)
    if (Palette16[Palette] == Colour) return Palette;
  UINT8 Index = static_cast<UINT8>((P.Red >= 0x80 ? 4 : 0) | (P.Green >= 0x80 ? 2 : 0) |
                                   (P.Blue >= 0x80 ? 1 : 0));
  const int Bright = (P.Red >= 0xC0) + (P.Green >= 0xC0) + (P.Blue >= 0xC0);
  const int Zero = (P.Red == 0) + (P.Green == 0) + (P.Blue == 0);
  if (Bright > 0) Index |= 8;
  if (Bright == 1 && Zero == 2) Index &= 7;
  return Index;
}

EFI_GRAPHICS_OUTPUT_BLT_PIXEL Pixel(UINT8 Red, UINT8 Green, UINT8 Blue) {
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL P;
  P.Blue = Blue;
  P.Green = Green;
  P.Red = Red;
  P.Reserved = 0;
  return P;
}

EFI_GRAPHICS_OUTPUT_BLT_PIXEL GradientPixel(UINT32 X, UINT32 Y) {
  return Pixel(static_cast<UINT8>(X * 255 / (GradientWidth - 1)),
               static_cast<UINT8>(Y * 255 / (GradientHeight - 1)), static_cast<UINT8>(X + 2 * Y));
}

// What the screen holds for a pixel written with colour P.
EFI_GRAPHICS_OUTPUT_BLT_PIXEL Shown(EFI_GRAPHICS_OUTPUT_BLT_PIXEL P, bool Planar) {
  if (!Planar) return Pixel(P.Red, P.Green, P.Blue);
  const UINT32 Colour = Palette16[ColourIndex(P)];
  return Pixel(static_cast<UINT8>(Colour >> 16), static_cast<UINT8>(Colour >> 8),
               static_cast<UINT8>(Colour));
}

struct Model {
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Pixels;
  UINT32 Width;
  bool Planar;

  void Fill(UINT32 X, UINT32 Y, UINT32 W, UINT32 H, EFI_GRAPHICS_OUTPUT_BLT_PIXEL Colour) {
    for (UINT32 Row = Y; Row < Y + H; ++Row)
      for (UINT32 Column = X; Column < X + W; ++Column) Pixels[Row * Width + Column] = Shown(Colour, Planar);
  }
};

}  // namespace

BltPatternResult DrawBltPattern(EFI_BOOT_SERVICES *Bs, EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop,
                                bool PlanarColours) {
  BltPatternResult Result = {EFI_SUCCESS, 0, 0};
  const UINT32 Width = Gop->Mode->Info->HorizontalResolution;
  const UINT32 Height = Gop->Mode->Info->VerticalResolution;
  const UINTN ScreenBytes = static_cast<UINTN>(Width) * Height * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL);
  VOID *ModelPixels = nullptr, *ReadBack = nullptr, *Gradient = nullptr;
  if (EFI_ERROR(Result.Status = Bs->AllocatePool(EfiBootServicesData, ScreenBytes, &ModelPixels)) ||
      EFI_ERROR(Result.Status = Bs->AllocatePool(EfiBootServicesData, ScreenBytes, &ReadBack)) ||
      EFI_ERROR(Result.Status = Bs->AllocatePool(EfiBootServicesData,
                                                 GradientWidth * GradientHeight * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL),
                                                 &Gradient))) {
    if (ModelPixels != nullptr) Bs->FreePool(ModelPixels);
    if (ReadBack != nullptr) Bs->FreePool(ReadBack);
    return Result;
  }
  Model M = {static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(ModelPixels), Width, PlanarColours};
  auto *Screen = static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(ReadBack);
  auto *Source = static_cast<EFI_GRAPHICS_OUTPUT_BLT_PIXEL *>(Gradient);

  auto Blt = [&](EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Buffer, EFI_GRAPHICS_OUTPUT_BLT_OPERATION Operation,
                 UINTN Sx, UINTN Sy, UINTN Dx, UINTN Dy, UINTN W, UINTN H, UINTN Delta) {
    if (EFI_ERROR(Result.Status)) return;
    Result.Status = Gop->Blt(Gop, Buffer, Operation, Sx, Sy, Dx, Dy, W, H, Delta);
  };

  EFI_GRAPHICS_OUTPUT_BLT_PIXEL Colour = Pixel(Background[0], Background[1], Background[2]);
  Blt(&Colour, EfiBltVideoFill, 0, 0, 0, 0, Width, Height, 0);
  M.Fill(0, 0, Width, Height, Colour);
  for (const Fill &F : Fills) {
    Colour = Pixel(F.Red, F.Green, F.Blue);
    Blt(&Colour, EfiBltVideoFill, 0, 0, F.X, F.Y, F.Width, F.Height, 0);
    M.Fill(F.X, F.Y, F.Width, F.Height, Colour);
  }

  for (UINT32 Y = 0; Y < GradientHeight; ++Y)
    for (UINT32 X = 0; X < GradientWidth; ++X) Source[Y * GradientWidth + X] = GradientPixel(X, Y);
  Blt(Source, EfiBltBufferToVideo, GradientSourceX, GradientSourceY, GradientX, GradientY,
      GradientCopyWidth, GradientCopyHeight, GradientWidth * sizeof(EFI_GRAPHICS_OUTPUT_BLT_PIXEL));
  for (UINT32 Y = 0; Y < GradientCopyHeight; ++Y)
    for (UINT32 X = 0; X < GradientCopyWidth; ++X)
      M.Pixels[(GradientY + Y) * Width + GradientX + X] =
          Shown(GradientPixel(GradientSourceX + X, GradientSourceY + Y), PlanarColours);

  for (const Copy &C : Copies) {
    Blt(nullptr, EfiBltVideoToVideo, C.SourceX, C.SourceY, C.X, C.Y, C.Width, C.Height, 0);
    // The model copies through the read-back buffer, so overlap cannot matter there.
    for (UINT32 Y = 0; Y < C.Height; ++Y)
      for (UINT32 X = 0; X < C.Width; ++X) Screen[Y * C.Width + X] = M.Pixels[(C.SourceY + Y) * Width + C.SourceX + X];
    for (UINT32 Y = 0; Y < C.Height; ++Y)
      for (UINT32 X = 0; X < C.Width; ++X) M.Pixels[(C.Y + Y) * Width + C.X + X] = Screen[Y * C.Width + X];
  }

  Bs->SetMem(Screen, ScreenBytes, 0xA5);
  Blt(Screen, EfiBltVideoToBltBuffer, 0, 0, 0, 0, Width, Height, 0);
  if (!EFI_ERROR(Result.Status)) {
    Result.Pixels = static_cast<UINTN>(Width) * Height;
    // Reserved carries no colour and is not compared.
    for (UINTN I = 0; I < Result.Pixels; ++I)
      if (Screen[I].Red != M.Pixels[I].Red || Screen[I].Green != M.Pixels[I].Green ||
          Screen[I].Blue != M.Pixels[I].Blue)
        ++Result.DifferingPixels;
  }
  Bs->FreePool(Gradient);
  Bs->FreePool(ReadBack);
  Bs->FreePool(ModelPixels);
  return Result;
}
