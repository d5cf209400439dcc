// Blt on the planar fallback, observed on the VGA hardware model: what lands in the
// planes, which graphics-controller registers were programmed, how many memory
// accesses each operation made, and the task priority level it ran at.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "PlanarFixture.h"

namespace planar {
namespace {

using sim::VgaPlanes;
constexpr UINTN ScreenWidth = VgaPlanes::ScreenWidth;
constexpr UINTN ScreenHeight = VgaPlanes::ScreenHeight;
constexpr UINTN LineBytes = VgaPlanes::BytesPerLine;

class PlanarBltTest : public PlanarDeviceTest {
 protected:
  // The screen as it should be after drawing index Colour into a rectangle of Before.
  static std::vector<UINT8> WithRectangle(std::vector<UINT8> Before, UINTN X, UINTN Y,
                                          UINTN Width, UINTN Height, UINT8 Colour) {
    for (UINTN Row = Y; Row < Y + Height; ++Row)
      for (UINTN Column = X; Column < X + Width; ++Column) Before[Row * ScreenWidth + Column] = Colour;
    return Before;
  }

  // Every register access and every memory access of the last operation ran at
  // TPL_NOTIFY, and the level went back to where it was.
  void ExpectRanAtNotify(const std::string &Case) {
    EXPECT_EQ(Vga.LowestTpl, TPL_NOTIFY) << Case;
    EXPECT_EQ(Vga.HighestTpl, TPL_NOTIFY) << Case;
    const std::vector<sim::TplChange> Expected = {
        {sim::TplChange::Raise, TPL_APPLICATION, TPL_NOTIFY},
        {sim::TplChange::Restore, TPL_NOTIFY, TPL_APPLICATION},
    };
    EXPECT_EQ(Sim.Boot().TplHistory(), Expected) << Case;
  }

  std::vector<UINT8> BitMaskWrites() const { return Vga.GraphicsWritesOf(VgaPlanes::BitMask); }
};

// ---- Colour reduction -------------------------------------------------------------

TEST_F(PlanarBltTest, ReducesEachBltColourToItsIndex) {
  struct Case {
    const char *Name;
    UINT8 Red, Green, Blue;
    UINT8 Index;
  };
  const Case Cases[] = {
      {"black", 0x00, 0x00, 0x00, 0},
      {"pure red", 0xFF, 0x00, 0x00, 4},
      {"red with a tint", 0xFF, 0x10, 0x10, 12},
      {"white", 0xFF, 0xFF, 0xFF, 15},
      {"grey 0x98", 0x98, 0x98, 0x98, 7},
      {"grey 0x7F", 0x7F, 0x7F, 0x7F, 0},
      {"pure blue", 0x00, 0x00, 0xFF, 1},
      {"blue with a tint", 0x10, 0x10, 0xFF, 9},
      {"pure green at 0xC0", 0x00, 0xC0, 0x00, 2},
      {"green 0xBF, no intensity", 0x00, 0xBF, 0x00, 2},
      {"green with a tint", 0x10, 0xFF, 0x10, 10},
      {"red 0x80, half", 0x80, 0x00, 0x00, 4},
      {"red 0x7F, below half", 0x7F, 0x00, 0x00, 0},
      {"yellow: two saturated components", 0xFF, 0xFF, 0x00, 14},
      {"cyan 0x98", 0x00, 0x98, 0x98, 3},
      {"magenta of the palette", 0xFF, 0x10, 0xF0, 13},
      {"bright cyan with a tint", 0x10, 0xFF, 0xFF, 11},
      {"red 0xC0 and green 0x01: not pure", 0xC0, 0x01, 0x00, 12},
      // The palette's dark grey has no component at half; as a palette colour it is 8.
      {"dark grey of the palette", 0x10, 0x10, 0x10, 8},
      {"dark grey 0x11, not the palette's", 0x11, 0x11, 0x11, 0},
  };
  constexpr UINTN Count = sizeof(Cases) / sizeof(Cases[0]);
  std::vector<Pixel> Row;
  for (const Case &C : Cases) Row.push_back({C.Blue, C.Green, C.Red, 0xEE});
  ASSERT_EQ(Blt(Row.data(), EfiBltBufferToVideo, 0, 0, 3, 2, Count, 1), EFI_SUCCESS);

  for (UINTN I = 0; I < Count; ++I) {
    EXPECT_EQ(Vga.PixelIndex(3 + I, 2), Cases[I].Index) << Cases[I].Name;
  }
}

// Every colour the Blt reports goes back to its own index: a rectangle saved with
// VideoToBltBuffer and restored with BufferToVideo (under a cursor or a pop-up) keeps
// its colours, dark grey included.
TEST_F(PlanarBltTest, EveryPaletteColourRoundTripsToItsIndex) {
  for (UINT8 Index = 0; Index < 16; ++Index) {
    Pixel Written = PixelOfIndex(Index);
    Written.Reserved = 0x5A;
    ASSERT_EQ(Blt(&Written, EfiBltBufferToVideo, 0, 0, Index, 7, 1, 1), EFI_SUCCESS);
    EXPECT_EQ(Vga.PixelIndex(Index, 7), Index) << "index " << int(Index) << " written";

    Pixel Read = {};
    ASSERT_EQ(Blt(&Read, EfiBltVideoToBltBuffer, Index, 7, 0, 0, 1, 1), EFI_SUCCESS);
    EXPECT_EQ(Packed(Read), ExpectedPalette[Index]) << "index " << int(Index) << " read";

    ASSERT_EQ(Blt(&Read, EfiBltBufferToVideo, 0, 0, 20 + Index, 9, 1, 1), EFI_SUCCESS);
    EXPECT_EQ(Vga.PixelIndex(20 + Index, 9), Index) << "index " << int(Index) << " written back";
  }
}

// ---- Fill -----------------------------------------------------------------------------

TEST_F(PlanarBltTest, FillsWithEdgeMasksAndLeavesNeighboursAlone) {
  struct Case {
    const char *Name;
    UINTN X, Y, Width, Height;
    std::vector<UINT8> Masks;  // Bit Mask values in the order programmed
    UINTN PartialBytesPerLine;  // read to load the latches
    UINTN BytesPerLine;         // written
  };
  const Case Cases[] = {
      {"two pixels inside byte 0", 3, 1, 2, 3, {0x18}, 1, 1},
      {"one whole byte", 0, 2, 8, 4, {0xFF}, 0, 1},
      {"one full line", 0, 5, 640, 1, {0xFF}, 0, 80},
      {"left edge then a full byte", 4, 0, 12, 2, {0x0F, 0xFF}, 1, 2},
      {"left edge, two full bytes, right edge", 5, 9, 20, 3, {0x07, 0xFF, 0x80}, 2, 4},
      {"the last pixel of a byte", 7, 4, 1, 2, {0x01}, 1, 1},
      {"inside one byte up to its end", 2, 3, 6, 2, {0x3F}, 1, 1},
      {"two full bytes", 8, 6, 16, 2, {0xFF}, 0, 2},
      {"to the right edge of the screen", 9, 470, 631, 10, {0x7F, 0xFF}, 1, 79},
      {"both edges partial, nearly a line", 1, 8, 638, 2, {0x7F, 0xFF, 0xFE}, 2, 80},
      {"bottom right pixel", 639, 479, 1, 1, {0x01}, 1, 1},
  };
  PaintPattern();
  const std::vector<UINT8> Pattern = Vga.ScreenIndices();
  Pixel Colour = FromRgb(0xFF1010);  // index 12

  for (const Case &C : Cases) {
    // Each case starts from the pattern, so that every unchanged pixel is checked.
    PaintScreen(Pattern);
    ResetObservations();

    ASSERT_EQ(Blt(&Colour, EfiBltVideoFill, 0, 0, C.X, C.Y, C.Width, C.Height), EFI_SUCCESS) << C.Name;
    EXPECT_EQ(ScreenDifference(WithRectangle(Pattern, C.X, C.Y, C.Width, C.Height, 12)), "") << C.Name;

    const std::vector<VgaPlanes::RegisterWrite> Setup(Vga.GraphicsWrites().begin(),
                                                      Vga.GraphicsWrites().begin() + 2);
    const std::vector<VgaPlanes::RegisterWrite> ExpectedSetup = {{VgaPlanes::GraphicsMode, 0x02},
                                                                 {VgaPlanes::DataRotate, 0x00}};
    EXPECT_EQ(Setup, ExpectedSetup) << C.Name << ": write mode 2, data replaces";
    EXPECT_EQ(BitMaskWrites(), C.Masks) << C.Name;
    EXPECT_EQ(Vga.Count().GraphicsRegisterWrites, 2 + C.Masks.size()) << C.Name;
    EXPECT_EQ(Vga.Count().MemoryReads, C.PartialBytesPerLine * C.Height) << C.Name;
    EXPECT_EQ(Vga.Count().MemoryWrites, C.BytesPerLine * C.Height) << C.Name;
    ExpectRanAtNotify(C.Name);
  }
}

TEST_F(PlanarBltTest, FillTakesItsColourFromTheFirstPixelOnly) {
  Pixel Buffer[4] = {FromRgb(0x10FF10), FromRgb(0xFFFFFF), FromRgb(0x0000FF), FromRgb(0xFF0000)};
  ASSERT_EQ(Blt(Buffer, EfiBltVideoFill, 1, 1, 16, 3, 8, 2, 8), EFI_SUCCESS);
  for (UINTN Y = 3; Y < 5; ++Y)
    for (UINTN X = 16; X < 24; ++X) EXPECT_EQ(Vga.PixelIndex(X, Y), 10) << X << "," << Y;
}

// ---- Screen to buffer -------------------------------------------------------------

TEST_F(PlanarBltTest, ReadsAFilledRegionBackAsThePaletteColour) {
  Pixel Colour = FromRgb(0xFF1010);
  ASSERT_EQ(Blt(&Colour, EfiBltVideoFill, 0, 0, 6, 3, 11, 4), EFI_SUCCESS);
  std::vector<Pixel> Out(11 * 4, Pixel{0x55, 0x55, 0x55, 0x55});
  ASSERT_EQ(Blt(Out.data(), EfiBltVideoToBltBuffer, 6, 3, 0, 0, 11, 4), EFI_SUCCESS);
  const Pixel Expected = {0x10, 0x10, 0xFF, 0x00};
  for (UINTN I = 0; I < Out.size(); ++I) EXPECT_EQ(Packed(Out[I]), Packed(Expected)) << "pixel " << I << " " << Describe(Out[I]);
}

TEST_F(PlanarBltTest, ReadsEveryIndexAsItsPaletteColourAndOnlyTheRectangleColumns) {
  // Indices 0-15 laid directly into the planes at x 13..28 of lines 17..19.
  for (UINTN Y = 17; Y < 20; ++Y)
    for (UINTN I = 0; I < 16; ++I) Vga.SetPixelIndex(13 + I, Y, static_cast<UINT8>((I + Y) & 15));

  // The caller's buffer has 20 pixels a row; the rectangle goes to (2, 1) in it.
  constexpr UINTN Stride = 20;
  const Pixel Sentinel = {0x5A, 0x5A, 0x5A, 0x5A};
  std::vector<Pixel> Out(Stride * 5, Sentinel);
  ASSERT_EQ(Blt(Out.data(), EfiBltVideoToBltBuffer, 13, 17, 2, 1, 16, 3, Stride * sizeof(Pixel)),
            EFI_SUCCESS);

  for (UINTN Y = 0; Y < 5; ++Y) {
    for (UINTN X = 0; X < Stride; ++X) {
      const bool Inside = Y >= 1 && Y < 4 && X >= 2 && X < 18;
      const Pixel Expected =
          Inside ? FromRgb(ExpectedPalette[((X - 2) + (Y - 1 + 17)) & 15]) : Sentinel;
      EXPECT_EQ(Packed(Out[Y * Stride + X]), Packed(Expected))
          << "buffer pixel (" << X << ", " << Y << ") " << Describe(Out[Y * Stride + X]);
    }
  }
  // Columns 13..28 are bytes 1..3 of three lines, in each of the four planes; the read
  // map is selected once per plane after read mode 0.
  EXPECT_EQ(Vga.Count().MemoryReads, 3u * 3u * 4u);
  EXPECT_EQ(Vga.Count().MemoryWrites, 0u);
  const std::vector<VgaPlanes::RegisterWrite> ExpectedRegisters = {
      {VgaPlanes::GraphicsMode, 0x00}, {VgaPlanes::ReadMapSelect, 0}, {VgaPlanes::ReadMapSelect, 1},
      {VgaPlanes::ReadMapSelect, 2},   {VgaPlanes::ReadMapSelect, 3},
  };
  EXPECT_EQ(Vga.GraphicsWrites(), ExpectedRegisters);
  ExpectRanAtNotify("video to buffer");
}

TEST_F(PlanarBltTest, RightAfterSetupTheScreenReadsBlack) {
  std::vector<Pixel> Out(5 * 2, Pixel{1, 2, 3, 4});
  ASSERT_EQ(Blt(Out.data(), EfiBltVideoToBltBuffer, 635, 478, 0, 0, 5, 2), EFI_SUCCESS);
  for (const Pixel &P : Out) EXPECT_EQ(Packed(P), 0u) << Describe(P);
}

// ---- Buffer to screen -------------------------------------------------------------

TEST_F(PlanarBltTest, BufferToVideoRoundTripsThroughThePalette) {
  // Colours near, but not at, the palette's, with their indices.
  struct Sample {
    UINT32 Rgb;
    UINT8 Index;
  };
  const Sample Samples[] = {
      {0x000000, 0}, {0x0000FF, 1}, {0x00FF00, 2},  {0x00A0A0, 3},  {0xC00000, 4},
      {0x900090, 5}, {0x999900, 6}, {0xA0A0A0, 7},  {0x2020FF, 9},  {0x20FF20, 10},
      {0x30FFFF, 11}, {0xFF3030, 12}, {0xFF20FF, 13}, {0xFFFF40, 14}, {0xFFFFFF, 15},
  };
  constexpr UINTN SampleCount = sizeof(Samples) / sizeof(Samples[0]);
  // A 21 x 4 rectangle at (3, 2), taken from (1, 2) of a buffer 25 pixels wide.
  constexpr UINTN Width = 21, Height = 4, Stride = 25;
  std::vector<Pixel> In(Stride * 6, Pixel{0, 0, 0, 0});
  auto SampleAt = [&](UINTN X, UINTN Y) -> const Sample & { return Samples[(X * 3 + Y) % SampleCount]; };
  for (UINTN Y = 0; Y < Height; ++Y)
    for (UINTN X = 0; X < Width; ++X) {
      Pixel P = FromRgb(SampleAt(X, Y).Rgb);
      P.Reserved = 0x77;
      In[(Y + 2) * Stride + X + 1] = P;
    }
  PaintPattern();
  const std::vector<UINT8> Before = Vga.ScreenIndices();
  ResetObservations();

  ASSERT_EQ(Blt(In.data(), EfiBltBufferToVideo, 1, 2, 3, 2, Width, Height, Stride * sizeof(Pixel)),
            EFI_SUCCESS);
  ExpectRanAtNotify("buffer to video");
  std::vector<UINT8> Expected = Before;
  for (UINTN Y = 0; Y < Height; ++Y)
    for (UINTN X = 0; X < Width; ++X) Expected[(Y + 2) * ScreenWidth + X + 3] = SampleAt(X, Y).Index;
  EXPECT_EQ(ScreenDifference(Expected), "");

  std::vector<Pixel> Out(Width * Height);
  ASSERT_EQ(Blt(Out.data(), EfiBltVideoToBltBuffer, 3, 2, 0, 0, Width, Height), EFI_SUCCESS);
  for (UINTN Y = 0; Y < Height; ++Y)
    for (UINTN X = 0; X < Width; ++X) {
      const Pixel Want = FromRgb(ExpectedPalette[SampleAt(X, Y).Index]);
      EXPECT_EQ(Packed(Out[Y * Width + X]), Packed(Want))
          << "(" << X << ", " << Y << ") from " << std::hex << SampleAt(X, Y).Rgb << ": "
          << Describe(Out[Y * Width + X]);
    }
}

TEST_F(PlanarBltTest, BufferToVideoProgramsTheBitMaskEightTimesPerRow) {
  // Three pixels at x 5..7: one byte, three of its bits, each in its own phase.
  PaintPattern();
  const std::vector<UINT8> Before = Vga.ScreenIndices();
  ResetObservations();
  Pixel In[3 * 2] = {FromRgb(0xFFFFFF), FromRgb(0x0000FF), FromRgb(0xFF0000),
                     FromRgb(0x00FF00), FromRgb(0x000000), FromRgb(0xFFFF40)};
  ASSERT_EQ(Blt(In, EfiBltBufferToVideo, 0, 0, 5, 10, 3, 2), EFI_SUCCESS);

  const std::vector<UINT8> OneRow = {0x04, 0x02, 0x01, 0x80, 0x40, 0x20, 0x10, 0x08};
  std::vector<UINT8> TwoRows = OneRow;
  TwoRows.insert(TwoRows.end(), OneRow.begin(), OneRow.end());
  EXPECT_EQ(BitMaskWrites(), TwoRows);
  EXPECT_EQ(Vga.Count().GraphicsRegisterWrites, 2u + 16u);
  EXPECT_EQ(Vga.Count().MemoryReads, 6u);
  EXPECT_EQ(Vga.Count().MemoryWrites, 6u);
  std::vector<UINT8> Expected = Before;
  const UINT8 Indices[6] = {15, 1, 4, 2, 0, 14};
  for (UINTN I = 0; I < 6; ++I) Expected[(10 + I / 3) * ScreenWidth + 5 + I % 3] = Indices[I];
  EXPECT_EQ(ScreenDifference(Expected), "");
}

TEST_F(PlanarBltTest, BufferToVideoWritesEachPixelOnceWithoutPerPixelRegisterWrites) {
  constexpr UINTN X = 3, Y = 100, Width = 77, Height = 5;
  std::vector<Pixel> In(Width * Height, FromRgb(0x00FF00));
  ASSERT_EQ(Blt(In.data(), EfiBltBufferToVideo, 0, 0, X, Y, Width, Height), EFI_SUCCESS);
  EXPECT_EQ(BitMaskWrites().size(), 8 * Height);
  EXPECT_EQ(Vga.Count().GraphicsRegisterWrites, 2 + 8 * Height);
  EXPECT_EQ(Vga.Count().MemoryReads, Width * Height);
  EXPECT_EQ(Vga.Count().MemoryWrites, Width * Height);
}

// ---- Screen to screen ---------------------------------------------------------------

struct CopyCase {
  const char *Name;
  UINTN SourceX, SourceY, DestinationX, DestinationY, Width, Height;
};

bool Aligned(const CopyCase &C) {
  return C.SourceX % 8 == 0 && C.DestinationX % 8 == 0 && C.Width % 8 == 0;
}

// Reference: every destination pixel takes the source pixel as it was before.
std::vector<UINT8> CopiedScreen(const std::vector<UINT8> &Pattern, const CopyCase &C) {
  std::vector<UINT8> Expected = Pattern;
  for (UINTN Y = 0; Y < C.Height; ++Y)
    for (UINTN X = 0; X < C.Width; ++X)
      Expected[(C.DestinationY + Y) * ScreenWidth + C.DestinationX + X] =
          Pattern[(C.SourceY + Y) * ScreenWidth + C.SourceX + X];
  return Expected;
}

TEST_F(PlanarBltTest, CopiesOverlappingRectanglesInEveryDirection) {
  const CopyCase Cases[] = {
      {"aligned, right onto itself", 8, 8, 16, 8, 32, 16},
      {"aligned, left onto itself", 16, 8, 8, 8, 32, 16},
      {"aligned, down onto itself", 8, 8, 8, 12, 32, 16},
      {"aligned, up onto itself", 8, 12, 8, 8, 32, 16},
      {"aligned, down and right", 8, 8, 24, 11, 32, 16},
      {"aligned, one row down", 0, 20, 0, 21, 64, 10},
      {"aligned, one row up", 0, 21, 0, 20, 64, 10},
      {"unaligned, right onto itself", 5, 7, 9, 7, 29, 13},
      {"unaligned, left onto itself", 9, 7, 5, 7, 29, 13},
      {"unaligned, down onto itself", 5, 7, 5, 10, 29, 13},
      {"unaligned, up onto itself", 5, 10, 5, 7, 29, 13},
      {"unaligned, up and left", 13, 9, 6, 3, 30, 12},
      {"unaligned, down and right, whole bytes apart", 3, 2, 19, 5, 21, 9},
      {"columns aligned, width not", 8, 4, 16, 6, 12, 5},
      {"unaligned, one row down", 1, 30, 1, 31, 70, 6},
      {"unaligned onto the same place", 3, 3, 3, 3, 10, 10},
      {"unaligned, into the bottom right corner", 600, 440, 611, 471, 29, 9},
      {"unaligned, one pixel", 7, 7, 8, 7, 1, 1},
  };
  PaintPattern();
  const std::vector<UINT8> Pattern = Vga.ScreenIndices();
  for (const CopyCase &C : Cases) {
    PaintScreen(Pattern);
    ResetObservations();

    ASSERT_EQ(Blt(nullptr, EfiBltVideoToVideo, C.SourceX, C.SourceY, C.DestinationX,
                  C.DestinationY, C.Width, C.Height),
              EFI_SUCCESS)
        << C.Name;

    EXPECT_EQ(ScreenDifference(CopiedScreen(Pattern, C)), "") << C.Name;
    ExpectRanAtNotify(C.Name);
    Vga.DumpScreenIfRequested(std::string("copy-") + C.Name);

    if (Aligned(C)) {
      // Write mode 1; one PCI I/O copy per row, in the order that protects the overlap.
      EXPECT_EQ(Vga.GraphicsWrites(),
                (std::vector<VgaPlanes::RegisterWrite>{{VgaPlanes::GraphicsMode, 0x01}}))
          << C.Name;
      const auto Copies = Pci.CallsOf(sim::PciIoFunction::CopyMem);
      ASSERT_EQ(Copies.size(), C.Height) << C.Name;
      const bool BottomUp = C.DestinationY > C.SourceY;
      for (UINTN I = 0; I < C.Height; ++I) {
        const UINTN Row = BottomUp ? C.Height - 1 - I : I;
        EXPECT_EQ(Copies[I].Width, EfiPciIoWidthUint8) << C.Name;
        EXPECT_EQ(Copies[I].BarIndex, EFI_PCI_IO_PASS_THROUGH_BAR) << C.Name;
        EXPECT_EQ(Copies[I].SourceBarIndex, EFI_PCI_IO_PASS_THROUGH_BAR) << C.Name;
        EXPECT_EQ(Copies[I].Offset, 0xA0000 + (C.DestinationY + Row) * LineBytes + C.DestinationX / 8)
            << C.Name << " copy " << I;
        EXPECT_EQ(Copies[I].SourceOffset, 0xA0000 + (C.SourceY + Row) * LineBytes + C.SourceX / 8)
            << C.Name << " copy " << I;
        EXPECT_EQ(Copies[I].Count, C.Width / 8) << C.Name;
      }
      EXPECT_EQ(Vga.Count().MemoryReads, C.Height * C.Width / 8) << C.Name;
      EXPECT_EQ(Vga.Count().MemoryWrites, C.Height * C.Width / 8) << C.Name;
    } else {
      // The source's byte columns in four planes, then the row writer: eight Bit Mask
      // writes a row and one read and one write per pixel, no other register writes.
      const UINTN Columns = (C.SourceX + C.Width - 1) / 8 - C.SourceX / 8 + 1;
      EXPECT_TRUE(Pci.CallsOf(sim::PciIoFunction::CopyMem).empty()) << C.Name;
      EXPECT_EQ(BitMaskWrites().size(), 8 * C.Height) << C.Name;
      EXPECT_EQ(Vga.Count().GraphicsRegisterWrites, 5 + 2 + 8 * C.Height) << C.Name;
      EXPECT_EQ(Vga.Count().MemoryReads, 4 * Columns * C.Height + C.Width * C.Height) << C.Name;
      EXPECT_EQ(Vga.Count().MemoryWrites, C.Width * C.Height) << C.Name;
    }
  }
}

// Firmware whose root bridge does not decode the legacy VGA window refuses pass-through
// memory accesses there; the aligned copy must still move the pixels.
TEST_F(PlanarBltTest, AlignedCopiesStillMoveWhenThePciCopyIsRefused) {
  const CopyCase Cases[] = {
      {"right onto itself", 8, 8, 16, 8, 32, 16},
      {"left onto itself", 16, 8, 8, 8, 32, 16},
      {"one row down", 0, 20, 0, 21, 64, 10},
      {"one row up, whole width", 0, 21, 0, 20, 640, 10},
  };
  PaintPattern();
  const std::vector<UINT8> Pattern = Vga.ScreenIndices();
  for (const CopyCase &C : Cases) {
    PaintScreen(Pattern);
    ResetObservations();
    Pci.FailCallsFrom(sim::PciIoFunction::CopyMem, 1, EFI_INVALID_PARAMETER);

    ASSERT_EQ(Blt(nullptr, EfiBltVideoToVideo, C.SourceX, C.SourceY, C.DestinationX,
                  C.DestinationY, C.Width, C.Height),
              EFI_SUCCESS)
        << C.Name;
    Pci.ClearFailures();

    EXPECT_EQ(ScreenDifference(CopiedScreen(Pattern, C)), "") << C.Name;
    // Still through the latches: one read and one write per byte, no other register.
    EXPECT_EQ(Vga.GraphicsWrites(),
              (std::vector<VgaPlanes::RegisterWrite>{{VgaPlanes::GraphicsMode, 0x01}}))
        << C.Name;
    EXPECT_EQ(Vga.Count().MemoryReads, C.Height * C.Width / 8) << C.Name;
    EXPECT_EQ(Vga.Count().MemoryWrites, C.Height * C.Width / 8) << C.Name;
    ExpectRanAtNotify(C.Name);
  }
}

// ---- Parameters ---------------------------------------------------------------------

TEST_F(PlanarBltTest, RefusesBadParametersWithoutTouchingAnything) {
  constexpr UINTN Max = ~UINTN{0};
  Pixel Buffer[4] = {};
  struct Case {
    const char *Name;
    bool NullThis;
    bool NullBuffer;
    UINT32 Operation;
    UINTN SourceX, SourceY, DestinationX, DestinationY, Width, Height;
  };
  const Case Cases[] = {
      {"null This", true, false, EfiBltVideoFill, 0, 0, 0, 0, 1, 1},
      {"operation 4", false, false, 4, 0, 0, 0, 0, 1, 1},
      {"operation 0xFFFFFFFF", false, false, 0xFFFFFFFF, 0, 0, 0, 0, 1, 1},
      {"fill, width 0", false, false, EfiBltVideoFill, 0, 0, 0, 0, 0, 1},
      {"fill, height 0", false, false, EfiBltVideoFill, 0, 0, 0, 0, 1, 0},
      {"to buffer, width 0", false, false, EfiBltVideoToBltBuffer, 0, 0, 0, 0, 0, 1},
      {"from buffer, height 0", false, false, EfiBltBufferToVideo, 0, 0, 0, 0, 1, 0},
      {"copy, width 0", false, false, EfiBltVideoToVideo, 0, 0, 0, 0, 0, 1},
      {"fill one pixel too wide", false, false, EfiBltVideoFill, 0, 0, 0, 0, 641, 1},
      {"fill one line too low", false, false, EfiBltVideoFill, 0, 0, 0, 1, 1, 480},
      {"from buffer past the right edge", false, false, EfiBltBufferToVideo, 0, 0, 639, 0, 2, 1},
      {"to buffer, source past line 480", false, false, EfiBltVideoToBltBuffer, 0, 479, 0, 0, 1, 2},
      {"to buffer, source past the right edge", false, false, EfiBltVideoToBltBuffer, 630, 0, 0, 0, 11, 1},
      {"copy, source past line 480, destination fits", false, false, EfiBltVideoToVideo, 0, 475, 0, 0, 8, 6},
      {"copy, destination past the right edge", false, false, EfiBltVideoToVideo, 0, 0, 633, 0, 8, 1},
      {"to buffer, source x wraps around", false, false, EfiBltVideoToBltBuffer, Max - 4, 0, 0, 0, 10, 1},
      {"fill, destination y wraps around", false, false, EfiBltVideoFill, 0, 0, 0, Max, 1, 2},
      {"fill, width near the maximum", false, false, EfiBltVideoFill, 0, 0, 2, 0, Max - 1, 1},
      {"copy, source y wraps around", false, false, EfiBltVideoToVideo, 0, Max - 1, 0, 0, 1, 3},
      {"copy, height near the maximum", false, false, EfiBltVideoToVideo, 0, 0, 0, 0, 1, Max},
      {"fill without a buffer", false, true, EfiBltVideoFill, 0, 0, 0, 0, 1, 1},
      {"to buffer without a buffer", false, true, EfiBltVideoToBltBuffer, 0, 0, 0, 0, 1, 1},
      {"from buffer without a buffer", false, true, EfiBltBufferToVideo, 0, 0, 0, 0, 1, 1},
  };
  for (const Case &C : Cases) {
    ResetObservations();
    EFI_STATUS Status = Gop->Blt(C.NullThis ? nullptr : Gop, C.NullBuffer ? nullptr : Buffer,
                                 static_cast<EFI_GRAPHICS_OUTPUT_BLT_OPERATION>(C.Operation),
                                 C.SourceX, C.SourceY, C.DestinationX, C.DestinationY, C.Width,
                                 C.Height, 0);
    EXPECT_EQ(Status, EFI_INVALID_PARAMETER) << C.Name;
    EXPECT_TRUE(Vga.GraphicsWrites().empty()) << C.Name;
    EXPECT_EQ(Vga.Count().MemoryReads + Vga.Count().MemoryWrites, 0u) << C.Name;
    EXPECT_TRUE(Pci.Calls().empty()) << C.Name;
    EXPECT_TRUE(Sim.Boot().TplHistory().empty()) << C.Name << ": no TPL change";
  }
}

TEST_F(PlanarBltTest, AcceptsRectanglesThatEndExactlyAtTheEdges) {
  std::vector<Pixel> Screen(ScreenWidth * ScreenHeight);
  Pixel White = FromRgb(0xFFFFFF);
  EXPECT_EQ(Blt(&White, EfiBltVideoFill, 0, 0, 0, 0, 640, 480), EFI_SUCCESS);
  EXPECT_EQ(Blt(Screen.data(), EfiBltVideoToBltBuffer, 0, 0, 0, 0, 640, 480), EFI_SUCCESS);
  EXPECT_EQ(Packed(Screen.back()), 0x00FFFFFFu);
  EXPECT_EQ(Blt(Screen.data(), EfiBltBufferToVideo, 0, 0, 639, 479, 1, 1), EFI_SUCCESS);
  EXPECT_EQ(Blt(nullptr, EfiBltVideoToVideo, 0, 0, 0, 0, 640, 480), EFI_SUCCESS);
  EXPECT_EQ(Blt(nullptr, EfiBltVideoToVideo, 1, 0, 0, 1, 639, 479), EFI_SUCCESS);
}

// ---- Costs of whole operations -------------------------------------------------------

TEST_F(PlanarBltTest, AccessCountsOfLargeOperations) {
  struct Measured {
    UINTN Registers, Reads, Writes;
  };
  auto Measure = [&](auto Operation) {
    ResetObservations();
    Operation();
    return Measured{Vga.Count().GraphicsRegisterWrites, Vga.Count().MemoryReads,
                    Vga.Count().MemoryWrites};
  };
  auto Report = [&](const char *Name, const Measured &M) {
    std::printf("[ planar   ] %-34s %6zu register writes %7zu memory reads %7zu memory writes\n",
                Name, static_cast<size_t>(M.Registers), static_cast<size_t>(M.Reads),
                static_cast<size_t>(M.Writes));
  };
  std::vector<Pixel> Screen(ScreenWidth * ScreenHeight);
  for (UINTN I = 0; I < Screen.size(); ++I) Screen[I] = FromRgb(ExpectedPalette[(I / 3) % 8]);
  Pixel Blue = FromRgb(0x0000FF);

  // Write mode, rotate, one full mask; one plain write per byte.
  const Measured Fill = Measure([&] { Blt(&Blue, EfiBltVideoFill, 0, 0, 0, 0, 640, 480); });
  Report("full-screen fill", Fill);
  EXPECT_EQ(Fill.Registers, 3u);
  EXPECT_EQ(Fill.Reads, 0u);
  EXPECT_EQ(Fill.Writes, 38400u);

  // Eight Bit Mask writes a row; a latch read and a write per pixel.
  const Measured ToVideo =
      Measure([&] { Blt(Screen.data(), EfiBltBufferToVideo, 0, 0, 0, 0, 640, 480); });
  Report("full-screen buffer to video", ToVideo);
  EXPECT_EQ(ToVideo.Registers, 2u + 8u * 480u);
  EXPECT_EQ(ToVideo.Reads, 640u * 480u);
  EXPECT_EQ(ToVideo.Writes, 640u * 480u);

  // The whole of each plane once.
  const Measured ToBuffer =
      Measure([&] { Blt(Screen.data(), EfiBltVideoToBltBuffer, 0, 0, 0, 0, 640, 480); });
  Report("full-screen video to buffer", ToBuffer);
  EXPECT_EQ(ToBuffer.Registers, 5u);
  EXPECT_EQ(ToBuffer.Reads, 4u * 38400u);
  EXPECT_EQ(ToBuffer.Writes, 0u);

  // A byte moves eight pixels of four planes.
  const Measured AlignedCopy =
      Measure([&] { Blt(nullptr, EfiBltVideoToVideo, 0, 0, 0, 8, 640, 472); });
  Report("aligned 640x472 copy", AlignedCopy);
  EXPECT_EQ(AlignedCopy.Registers, 1u);
  EXPECT_EQ(AlignedCopy.Reads, 80u * 472u);
  EXPECT_EQ(AlignedCopy.Writes, 80u * 472u);

  // Source columns 3..102 are bytes 0..12: 13 bytes x 100 lines x 4 planes, then the
  // row writer.
  const Measured UnalignedCopy =
      Measure([&] { Blt(nullptr, EfiBltVideoToVideo, 3, 5, 150, 200, 100, 100); });
  Report("unaligned 100x100 copy", UnalignedCopy);
  EXPECT_EQ(UnalignedCopy.Registers, 5u + 2u + 8u * 100u);
  EXPECT_EQ(UnalignedCopy.Reads, 13u * 100u * 4u + 100u * 100u);
  EXPECT_EQ(UnalignedCopy.Writes, 100u * 100u);
}

}  // namespace
}  // namespace planar
