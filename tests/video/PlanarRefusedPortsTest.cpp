// The planar Blt on firmware whose PCI I/O accepts pass-through accesses to the VGA
// registers and memory, and on firmware that refuses them (its root bridge forwards
// neither the legacy VGA ports nor the legacy VGA window). Each operation must leave the
// same picture on both; the PCI I/O calls are the same, refused on the second, where the
// registers are written through the ports directly.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "PlanarFixture.h"

namespace planar {
namespace {

using sim::PciIoFunction;
using sim::VgaPlanes;
constexpr UINTN ScreenWidth = VgaPlanes::ScreenWidth;

// The windows of a root bridge that forwards neither the legacy VGA window nor the
// legacy ports: memory from 0xC0000000 up to 0xFC000000, I/O from 0x1000 up.
constexpr UINT64 MemoryWindowBase = 0xC0000000, MemoryWindowLimit = 0xFC000000;
constexpr UINT64 IoWindowBase = 0x1000, IoWindowLimit = 0x10000;

using Indices = std::vector<UINT8>;

Indices WithRectangle(Indices Screen, UINTN X, UINTN Y, UINTN Width, UINTN Height, UINT8 Colour) {
  for (UINTN Row = Y; Row < Y + Height; ++Row)
    for (UINTN Column = X; Column < X + Width; ++Column) Screen[Row * ScreenWidth + Column] = Colour;
  return Screen;
}

Indices Copied(const Indices &Before, UINTN SourceX, UINTN SourceY, UINTN X, UINTN Y, UINTN Width,
               UINTN Height) {
  Indices Screen = Before;
  for (UINTN Row = 0; Row < Height; ++Row)
    for (UINTN Column = 0; Column < Width; ++Column)
      Screen[(Y + Row) * ScreenWidth + X + Column] =
          Before[(SourceY + Row) * ScreenWidth + SourceX + Column];
  return Screen;
}

// A 21 x 4 rectangle of colours, each near one of the sixteen (index = (x + 3y) mod 16).
constexpr UINTN RowWidth = 21, RowsHigh = 4;
UINT8 SampleIndex(UINTN X, UINTN Y) { return static_cast<UINT8>((X + 3 * Y) & 15); }

struct BltCase {
  const char *Name;
  // Runs the operation; Read receives what a read-back operation returns.
  std::function<EFI_STATUS(EFI_GRAPHICS_OUTPUT_PROTOCOL *, std::vector<Pixel> &Read)> Run;
  // The screen afterwards, from the screen before.
  std::function<Indices(const Indices &)> Screen;
  UINTN PortWrites;   // Io.Write calls the operation makes
  UINTN MemoryCopies;  // CopyMem calls
};

const BltCase Cases[] = {
    {"FillInsideOneByte",
     [](EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop, std::vector<Pixel> &) {
       Pixel Colour = PixelOfIndex(12);
       return Gop->Blt(Gop, &Colour, EfiBltVideoFill, 0, 0, 3, 0, 2, 3, 0);
     },
     [](const Indices &Before) { return WithRectangle(Before, 3, 0, 2, 3, 12); },
     // Map Mask, write mode, rotate; one Bit Mask.
     3 + 1, 0},
    {"FillWithBothEdges",
     [](EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop, std::vector<Pixel> &) {
       Pixel Colour = FromRgb(0x2020FF);
       return Gop->Blt(Gop, &Colour, EfiBltVideoFill, 0, 0, 4, 10, 30, 5, 0);
     },
     [](const Indices &Before) { return WithRectangle(Before, 4, 10, 30, 5, 9); },
     3 + 3, 0},
    {"BufferToVideo",
     [](EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop, std::vector<Pixel> &) {
       std::vector<Pixel> In;
       for (UINTN Y = 0; Y < RowsHigh; ++Y)
         for (UINTN X = 0; X < RowWidth; ++X) In.push_back(PixelOfIndex(SampleIndex(X, Y)));
       return Gop->Blt(Gop, In.data(), EfiBltBufferToVideo, 0, 0, 5, 20, RowWidth, RowsHigh, 0);
     },
     [](const Indices &Before) {
       Indices Screen = Before;
       for (UINTN Y = 0; Y < RowsHigh; ++Y)
         for (UINTN X = 0; X < RowWidth; ++X) Screen[(20 + Y) * ScreenWidth + 5 + X] = SampleIndex(X, Y);
       return Screen;
     },
     // Map Mask, write mode, rotate; eight Bit Masks a row.
     3 + 8 * RowsHigh, 0},
    {"VideoToBuffer",
     [](EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop, std::vector<Pixel> &Read) {
       Read.assign(RowWidth * RowsHigh, Pixel{});
       return Gop->Blt(Gop, Read.data(), EfiBltVideoToBltBuffer, 5, 20, 0, 0, RowWidth, RowsHigh, 0);
     },
     [](const Indices &Before) { return Before; },
     // Read mode 0, then a Read Map Select per plane.
     1 + 4, 0},
    {"AlignedCopy",
     [](EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop, std::vector<Pixel> &) {
       return Gop->Blt(Gop, nullptr, EfiBltVideoToVideo, 8, 30, 24, 33, 64, 6, 0);
     },
     [](const Indices &Before) { return Copied(Before, 8, 30, 24, 33, 64, 6); },
     // Map Mask, write mode 1; a copy per row.
     2, 6},
    {"UnalignedCopy",
     [](EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop, std::vector<Pixel> &) {
       return Gop->Blt(Gop, nullptr, EfiBltVideoToVideo, 3, 40, 13, 42, 29, 5, 0);
     },
     [](const Indices &Before) { return Copied(Before, 3, 40, 13, 42, 29, 5); },
     // The source loaded (read mode 0, four planes), then the row writer.
     5 + 3 + 8 * 5, 0},
};

enum class Firmware { Accepting, Refusing };

void PrintTo(const BltCase &Case, std::ostream *Os) { *Os << Case.Name; }

class PlanarRefusedPortsTest : public PlanarDeviceTest,
                               public ::testing::WithParamInterface<std::tuple<BltCase, Firmware>> {};

TEST_P(PlanarRefusedPortsTest, DrawsTheSamePictureWhetherPciIoAcceptsOrRefuses) {
  const auto &[Case, Kind] = GetParam();
  const bool Refusing = Kind == Firmware::Refusing;
  PaintPattern();
  const Indices Before = Vga.ScreenIndices();
  if (Refusing) {
    Pci.RefusePassThroughIoOutside(IoWindowBase, IoWindowLimit);
    Pci.RefusePassThroughMemoryOutside(MemoryWindowBase, MemoryWindowLimit);
  }
  ResetObservations();

  std::vector<Pixel> Read;
  ASSERT_EQ(Case.Run(Gop, Read), EFI_SUCCESS) << Case.Name;

  EXPECT_EQ(ScreenDifference(Case.Screen(Before)), "") << Case.Name;
  for (UINTN I = 0; I < Read.size(); ++I) {
    const UINTN X = I % RowWidth, Y = I / RowWidth;
    EXPECT_EQ(Packed(Read[I]), ExpectedPalette[Before[(20 + Y) * ScreenWidth + 5 + X]])
        << Case.Name << ": pixel (" << X << ", " << Y << ") read back";
  }

  // The PCI I/O calls stay what they are on accepting firmware; refusing firmware sees
  // the same calls, each refused.
  const std::vector<sim::PciIoCall> Ports = Pci.CallsOf(PciIoFunction::IoWrite);
  const std::vector<sim::PciIoCall> Copies = Pci.CallsOf(PciIoFunction::CopyMem);
  EXPECT_EQ(Ports.size(), Case.PortWrites) << Case.Name;
  EXPECT_EQ(Copies.size(), Case.MemoryCopies) << Case.Name;
  for (const sim::PciIoCall &C : Ports)
    EXPECT_EQ(C.Status, Refusing ? EFI_INVALID_PARAMETER : EFI_SUCCESS) << Case.Name;
  for (const sim::PciIoCall &C : Copies)
    EXPECT_EQ(C.Status, Refusing ? EFI_INVALID_PARAMETER : EFI_SUCCESS) << Case.Name;
  EXPECT_EQ(Pci.Calls().size(), Ports.size() + Copies.size()) << Case.Name << ": no other call";
}

INSTANTIATE_TEST_SUITE_P(
    Operations, PlanarRefusedPortsTest,
    ::testing::Combine(::testing::ValuesIn(Cases),
                       ::testing::Values(Firmware::Accepting, Firmware::Refusing)),
    [](const auto &Info) {
      return std::string(std::get<0>(Info.param).Name) +
             (std::get<1>(Info.param) == Firmware::Refusing ? "_Refused" : "_Accepted");
    });

// Another agent (a BIOS service, an earlier driver) may leave the sequencer's Map Mask
// with planes disabled; a write would then keep the old bits of those planes.
TEST_F(PlanarDeviceTest, WritesAllFourPlanesWhateverMapMaskWasLeft) {
  const struct {
    const char *Name;
    std::function<EFI_STATUS()> Run;
    std::function<Indices(const Indices &)> Screen;
  } Operations[] = {
      {"fill",
       [this] {
         Pixel Colour = PixelOfIndex(12);
         return Gop->Blt(Gop, &Colour, EfiBltVideoFill, 0, 0, 3, 0, 2, 1, 0);
       },
       [](const Indices &Before) { return WithRectangle(Before, 3, 0, 2, 1, 12); }},
      {"buffer to video",
       [this] {
         Pixel Colour = PixelOfIndex(10);
         return Gop->Blt(Gop, &Colour, EfiBltBufferToVideo, 0, 0, 9, 1, 1, 1, 0);
       },
       [](const Indices &Before) { return WithRectangle(Before, 9, 1, 1, 1, 10); }},
      {"aligned copy", [this] { return Gop->Blt(Gop, nullptr, EfiBltVideoToVideo, 0, 8, 16, 9, 8, 2, 0); },
       [](const Indices &Before) { return Copied(Before, 0, 8, 16, 9, 8, 2); }},
  };
  PaintPattern();
  for (const auto &Operation : Operations) {
    const Indices Before = Vga.ScreenIndices();
    Vga.PortWrite(VgaPlanes::SequencerIndexPort, 2, VgaPlanes::MapMask | (0x01 << 8));
    ASSERT_EQ(Operation.Run(), EFI_SUCCESS) << Operation.Name;
    EXPECT_EQ(ScreenDifference(Operation.Screen(Before)), "") << Operation.Name;
    EXPECT_EQ(Vga.Sequencer(VgaPlanes::MapMask), 0x0F) << Operation.Name;
  }
}

}  // namespace
}  // namespace planar
