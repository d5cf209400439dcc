// The linear Blt converts whole rows, with a fast path for 8-bit red, green and blue at
// bits 16, 8 and 0 (24-bit rows in two forms: the SSSE3 byte shuffle, or SSE2 alone) and
// a field-by-field path for every other layout. All three must give what the pixel
// format says, byte for byte: each layout here (the fast ones, the usual narrow ones and
// random ones of any field sizes and positions discovery takes) runs the same random
// operations, with and without the byte shuffle, against a per-pixel model of the frame
// buffer written from the format alone.
#include <random>
#include <string>
#include <vector>

#include "VbeTestRig.h"

namespace vbe_test {
namespace {

using Pixel = EFI_GRAPHICS_OUTPUT_BLT_PIXEL;

struct LayoutCase {
  std::string Name;
  UINT8 BitsPerPixel;
  UINT16 Width, Height;
  UINT16 BytesPerScanLine;
  sim::VbeColourLayout Colours;
};

// A pixel is BitsPerPixel / 8 bytes, least significant first. Each component keeps its
// low MaskSize bits (all eight from size 8 on) and sits at FieldPosition; bits past the
// pixel's bytes are not stored. Reading takes each field back from the same bits; the
// reserved byte of a pixel read is 0.
class FrameBufferModel {
 public:
  FrameBufferModel(const LayoutCase &L, const UINT8 *Initial)
      : Bytes(Initial, Initial + static_cast<UINTN>(L.BytesPerScanLine) * L.Height),
        L(L),
        Pitch(L.BytesPerScanLine),
        Size(L.BitsPerPixel / 8) {}

  void Store(UINTN X, UINTN Y, const Pixel &P) {
    const UINT64 Value = Field(P.Red, L.Colours.Red) | Field(P.Green, L.Colours.Green) | Field(P.Blue, L.Colours.Blue);
    for (UINTN I = 0; I < Size; ++I) Bytes[Y * Pitch + X * Size + I] = static_cast<UINT8>(Value >> (8 * I));
  }
  Pixel Load(UINTN X, UINTN Y) const {
    UINT64 Value = 0;
    for (UINTN I = 0; I < Size; ++I) Value |= static_cast<UINT64>(Bytes[Y * Pitch + X * Size + I]) << (8 * I);
    return Pixel{Component(Value, L.Colours.Blue), Component(Value, L.Colours.Green), Component(Value, L.Colours.Red), 0};
  }
  void Move(UINTN Sx, UINTN Sy, UINTN Dx, UINTN Dy, UINTN W, UINTN H) {
    std::vector<Pixel> Taken;
    for (UINTN Y = 0; Y < H; ++Y)
      for (UINTN X = 0; X < W; ++X) Taken.push_back(Raw(Sx + X, Sy + Y));
    for (UINTN Y = 0; Y < H; ++Y)
      for (UINTN X = 0; X < W; ++X) PutRaw(Dx + X, Dy + Y, Taken[Y * W + X]);
  }

  std::vector<UINT8> Bytes;

 private:
  static UINT64 Mask(const sim::VbeColourField &F) { return F.MaskSize >= 8 ? 0xFF : (1u << F.MaskSize) - 1; }
  static UINT64 Field(UINT8 Component, const sim::VbeColourField &F) {
    return F.FieldPosition >= 32 ? 0 : (Component & Mask(F)) << F.FieldPosition;
  }
  static UINT8 Component(UINT64 Value, const sim::VbeColourField &F) {
    return F.FieldPosition >= 32 ? 0 : static_cast<UINT8>((Value >> F.FieldPosition) & Mask(F));
  }
  // A screen copy moves the pixel's bytes as they are, unused bits included.
  Pixel Raw(UINTN X, UINTN Y) const {
    Pixel P{};
    std::memcpy(&P, &Bytes[Y * Pitch + X * Size], Size);
    return P;
  }
  void PutRaw(UINTN X, UINTN Y, const Pixel &P) { std::memcpy(&Bytes[Y * Pitch + X * Size], &P, Size); }

  LayoutCase L;
  UINTN Pitch, Size;
};

std::vector<LayoutCase> Layouts() {
  std::vector<LayoutCase> Cases = {
      // The fast paths, with rows of exactly the pixels and with padded rows; 24-bit rows
      // of an odd length put every other row at an odd address.
      {"32 bpp 8:8:8 at 16/8/0", 32, 37, 9, 37 * 4, sim::VbeLayoutXRGB8888},
      {"32 bpp 8:8:8 at 16/8/0, padded rows", 32, 21, 7, 21 * 4 + 12, {{8, 16}, {8, 8}, {8, 0}, {0, 0}}},
      {"24 bpp 8:8:8 at 16/8/0, odd rows", 24, 37, 9, 37 * 3, sim::VbeLayoutRGB888},
      {"24 bpp 8:8:8 at 16/8/0, rows padded by 5", 24, 22, 8, 22 * 3 + 5, sim::VbeLayoutRGB888},
      {"24 bpp 8:8:8 at 16/8/0, one pixel wide", 24, 1, 5, 3, sim::VbeLayoutRGB888},
      {"24 bpp 8:8:8 at 16/8/0, two pixels wide", 24, 2, 5, 7, sim::VbeLayoutRGB888},
      // Near the fast layouts but not them.
      {"32 bpp 8:8:8 at 0/8/16", 32, 19, 7, 19 * 4, {{8, 0}, {8, 8}, {8, 16}, {8, 24}}},
      {"24 bpp 8:8:8 at 0/8/16", 24, 19, 7, 19 * 3, {{8, 0}, {8, 8}, {8, 16}, {0, 0}}},
      {"32 bpp 8:8:8 at 24/16/8", 32, 17, 6, 17 * 4, {{8, 24}, {8, 16}, {8, 8}, {8, 0}}},
      {"32 bpp 8:8:7 at 16/8/0", 32, 17, 6, 17 * 4, {{8, 16}, {8, 8}, {7, 0}, {0, 0}}},
      {"24 bpp 9:9:9 sizes at 16/8/0", 24, 17, 6, 17 * 3, {{9, 16}, {9, 8}, {9, 0}, {0, 0}}},
      // Narrow fields.
      {"32 bpp 5:6:5 at 11/5/0", 32, 15, 6, 15 * 4, sim::VbeLayoutRGB565},
      {"24 bpp 5:5:5 at 10/5/0", 24, 15, 6, 15 * 3 + 1, {{5, 10}, {5, 5}, {5, 0}, {1, 15}}},
      {"32 bpp 10:10:10 at 20/10/0", 32, 13, 6, 13 * 4, {{10, 20}, {10, 10}, {10, 0}, {2, 30}}},
      {"24 bpp 3:3:2 at 5/2/0", 24, 13, 6, 13 * 3, {{3, 5}, {3, 2}, {2, 0}, {0, 0}}},
      // Fields outside the pixel, empty and overlapping.
      {"24 bpp red past the pixel", 24, 11, 5, 11 * 3, {{8, 24}, {8, 8}, {8, 0}, {0, 0}}},
      {"32 bpp red at 40", 32, 11, 5, 11 * 4, {{8, 40}, {8, 8}, {8, 0}, {0, 0}}},
      {"32 bpp empty green", 32, 11, 5, 11 * 4, {{8, 16}, {0, 8}, {8, 0}, {0, 0}}},
      {"24 bpp overlapping fields", 24, 11, 5, 11 * 3, {{8, 4}, {8, 8}, {8, 0}, {0, 0}}},
  };
  // Any sizes and positions of the three fields, in either pixel size.
  std::mt19937 Random(77);
  for (int I = 0; I < 24; ++I) {
    const UINT8 Bpp = I % 2 == 0 ? 32 : 24;
    auto Field = [&] { return sim::VbeColourField{static_cast<UINT8>(Random() % 10), static_cast<UINT8>(Random() % 34)}; };
    const sim::VbeColourLayout C{Field(), Field(), Field(), {0, 0}};
    const UINT16 W = static_cast<UINT16>(1 + Random() % 29);
    const UINT16 Pitch = static_cast<UINT16>(W * (Bpp / 8) + Random() % 6);
    Cases.push_back({"random " + std::to_string(Bpp) + " bpp " + std::to_string(C.Red.MaskSize) + "@" +
                         std::to_string(C.Red.FieldPosition) + " " + std::to_string(C.Green.MaskSize) + "@" +
                         std::to_string(C.Green.FieldPosition) + " " + std::to_string(C.Blue.MaskSize) + "@" +
                         std::to_string(C.Blue.FieldPosition),
                     Bpp, W, static_cast<UINT16>(1 + Random() % 7), Pitch, C});
  }
  return Cases;
}

// The parameter: whether the Blt may use the byte shuffle.
class LinearBltLayoutTest : public VbeRig, public ::testing::WithParamInterface<bool> {
 protected:
  // Makes the layout mode 0 and switches to it; the BIOS leaves a pattern on the screen.
  void UseLayout(const LayoutCase &L, bool ByteShuffle) {
    FreeVideoDevice(Device);
    Device = NewDevice();
    gProcessorFeatures.Ssse3 = ByteShuffle;
    sim::VbeModeSpec Spec = sim::DirectColourMode(0x141, L.Width, L.Height, L.BitsPerPixel);
    Spec.BytesPerScanLine = L.BytesPerScanLine;
    Spec.Banked = L.Colours;
    Vbe.Modes = {Spec};
    Vbe.AfterSwitch = [](UINT8 *Fb, const sim::VbeModeSpec &M) {
      for (UINTN I = 0; I < M.FrameBytes(); ++I) Fb[I] = static_cast<UINT8>(I * 29 + 7);
    };
    BuildTable({LinearEntry(Spec, Vbe.FrameBufferAddress(), L.Colours, PixelBitMask)});
    ASSERT_EQ(Gop()->SetMode(Gop(), 0), EFI_SUCCESS);
    ASSERT_EQ(Spec.LinearScanLine(), L.BytesPerScanLine);
  }
  // The processor's features as CPUID gives them again for the tests that follow.
  void TearDown() override {
    ReadProcessorFeatures();
    VbeRig::TearDown();
  }
  std::vector<UINT8> Screen(UINTN Bytes) { return {Vbe.FrameBuffer(), Vbe.FrameBuffer() + Bytes}; }
  std::vector<UINT8> Shadow(UINTN Bytes) const {
    return {Device->FrameBufferShadow, Device->FrameBufferShadow + Bytes};
  }
};

TEST_P(LinearBltLayoutTest, EveryLayoutDrawsWhatItsPixelFormatSays) {
  // Without SSSE3 the byte shuffle would fault: such a processor never takes it. The
  // compiler's own CPUID check decides, not the driver's.
  if (GetParam() && !__builtin_cpu_supports("ssse3")) GTEST_SKIP() << "the processor has no SSSE3";
  for (const LayoutCase &L : Layouts()) {
    SCOPED_TRACE(L.Name);
    UseLayout(L, GetParam());
    if (HasFatalFailure()) return;
    FrameBufferModel Model(L, Vbe.FrameBuffer());
    const UINTN Bytes = Model.Bytes.size();
    std::mt19937 Random(4242);
    auto Pick = [&](UINTN Below) { return static_cast<UINTN>(Random() % Below); };
    for (int Step = 0; Step < 120; ++Step) {
      const auto Op = static_cast<EFI_GRAPHICS_OUTPUT_BLT_OPERATION>(Pick(4));
      const UINTN W = 1 + Pick(L.Width), H = 1 + Pick(L.Height);
      const UINTN Sx = Pick(L.Width - W + 1), Sy = Pick(L.Height - H + 1);
      const UINTN Dx = Pick(L.Width - W + 1), Dy = Pick(L.Height - H + 1);
      // The caller's rectangle at (Bx, By) of a buffer with rows of Stride pixels.
      const UINTN Bx = Pick(3), By = Pick(3), Stride = Bx + W + Pick(3);
      const std::string Case = "step " + std::to_string(Step) + " op " + std::to_string(Op) + " " +
                               std::to_string(W) + "x" + std::to_string(H) + " at " + std::to_string(Dx) + "," +
                               std::to_string(Dy) + " from " + std::to_string(Sx) + "," + std::to_string(Sy);
      std::vector<Pixel> Caller(Stride * (By + H));
      for (Pixel &P : Caller) P = Pixel{static_cast<UINT8>(Random()), static_cast<UINT8>(Random()),
                                        static_cast<UINT8>(Random()), static_cast<UINT8>(Random())};
      std::vector<Pixel> Expected = Caller;
      const EFI_STATUS Status =
          Gop()->Blt(Gop(), Op == EfiBltVideoToVideo ? nullptr : Caller.data(), Op, Op == EfiBltBufferToVideo ? Bx : Sx,
                     Op == EfiBltBufferToVideo ? By : Sy, Op == EfiBltVideoToBltBuffer ? Bx : Dx,
                     Op == EfiBltVideoToBltBuffer ? By : Dy, W, H, Stride * sizeof(Pixel));
      ASSERT_EQ(Status, EFI_SUCCESS) << Case;
      for (UINTN Y = 0; Y < H; ++Y)
        for (UINTN X = 0; X < W; ++X) {
          if (Op == EfiBltVideoFill) Model.Store(Dx + X, Dy + Y, Caller[0]);
          if (Op == EfiBltBufferToVideo) Model.Store(Dx + X, Dy + Y, Caller[(By + Y) * Stride + Bx + X]);
          if (Op == EfiBltVideoToBltBuffer) Expected[(By + Y) * Stride + Bx + X] = Model.Load(Sx + X, Sy + Y);
        }
      if (Op == EfiBltVideoToVideo) Model.Move(Sx, Sy, Dx, Dy, W, H);
      ASSERT_EQ(0, std::memcmp(Caller.data(), Expected.data(), Caller.size() * sizeof(Pixel))) << Case << ": caller's pixels";
      ASSERT_EQ(Screen(Bytes), Model.Bytes) << Case << ": frame buffer";
      ASSERT_EQ(Shadow(Bytes), Model.Bytes) << Case << ": shadow";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, LinearBltLayoutTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &Info) {
                           return Info.param ? "ByteShuffle" : "Sse2Alone";
                         });

}  // namespace
}  // namespace vbe_test
