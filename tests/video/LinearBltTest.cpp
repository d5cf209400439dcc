// The linear Blt compared pixel by pixel with a plain reference screen kept by the test:
// every operation, in several pixel layouts, on small modes of the VBE BIOS model.
#include <cstring>
#include <random>
#include <vector>

#include "VbeTestRig.h"

namespace vbe_test {
namespace {

using Pixel = EFI_GRAPHICS_OUTPUT_BLT_PIXEL;
constexpr UINTN MaxUintn = ~static_cast<UINTN>(0);

struct Layout {
  const char *Name;
  UINT8 BitsPerPixel;
  UINT16 Width, Height;
  UINT16 BytesPerScanLine;  // 0: exactly Width x bytes per pixel
  sim::VbeColourLayout Colours;
};

constexpr Layout Layouts[] = {
    {"32 bpp, red 16 green 8 blue 0, padded rows", 32, 13, 9, 13 * 4 + 12, sim::VbeLayoutXRGB8888},
    {"32 bpp, red 0 green 8 blue 16", 32, 10, 7, 0, {{8, 0}, {8, 8}, {8, 16}, {8, 24}}},
    {"24 bpp, red 16 green 8 blue 0, rows exactly 3 x width", 24, 11, 7, 0, sim::VbeLayoutRGB888},
    {"24 bpp, red 0 green 8 blue 16, padded rows", 24, 9, 8, 9 * 3 + 5, {{8, 0}, {8, 8}, {8, 16}, {0, 0}}},
    {"32 bpp, narrow 5:6:5 fields at 11/5/0", 32, 8, 6, 0, sim::VbeLayoutRGB565},
};

// The screen as the test expects it: bytes laid out like the frame buffer, pixels packed
// and unpacked one field at a time.
struct ReferenceScreen {
  std::vector<UINT8> Bytes;
  UINTN Pitch, BytesPerPixel;
  VideoModeEntry Entry;

  UINT32 Value(UINTN X, UINTN Y) const {
    UINT32 V = 0;
    for (UINTN I = 0; I < BytesPerPixel; ++I) V |= static_cast<UINT32>(Bytes[Y * Pitch + X * BytesPerPixel + I]) << (8 * I);
    return V;
  }
  Pixel Load(UINTN X, UINTN Y) const {
    const UINT32 V = Value(X, Y);
    return Pixel{static_cast<UINT8>((V >> Entry.BluePosition) & Entry.BlueMask),
                 static_cast<UINT8>((V >> Entry.GreenPosition) & Entry.GreenMask),
                 static_cast<UINT8>((V >> Entry.RedPosition) & Entry.RedMask), 0};
  }
  void Store(UINTN X, UINTN Y, const Pixel &P) {
    const UINT32 V = (static_cast<UINT32>(P.Red & Entry.RedMask) << Entry.RedPosition) |
                     (static_cast<UINT32>(P.Green & Entry.GreenMask) << Entry.GreenPosition) |
                     (static_cast<UINT32>(P.Blue & Entry.BlueMask) << Entry.BluePosition);
    for (UINTN I = 0; I < BytesPerPixel; ++I) Bytes[Y * Pitch + X * BytesPerPixel + I] = static_cast<UINT8>(V >> (8 * I));
  }
  // Raw pixel bytes, through a copy so that overlapping rectangles move as a whole.
  void Move(UINTN Sx, UINTN Sy, UINTN Dx, UINTN Dy, UINTN W, UINTN H) {
    const std::vector<UINT8> Before = Bytes;
    for (UINTN Y = 0; Y < H; ++Y)
      std::memcpy(&Bytes[(Dy + Y) * Pitch + Dx * BytesPerPixel], &Before[(Sy + Y) * Pitch + Sx * BytesPerPixel],
                  W * BytesPerPixel);
  }
};

bool SamePixel(const Pixel &A, const Pixel &B) {
  return A.Blue == B.Blue && A.Green == B.Green && A.Red == B.Red && A.Reserved == B.Reserved;
}

// A caller's buffer with pixel (x, y) at y x Delta + x x 4; bytes outside the pixels
// the Blt should touch keep their sentinel.
struct CallerBuffer {
  std::vector<UINT8> Bytes;
  UINTN Delta;
  Pixel *Data() { return reinterpret_cast<Pixel *>(Bytes.data()); }
  Pixel &At(UINTN X, UINTN Y) { return *reinterpret_cast<Pixel *>(&Bytes[Y * Delta + X * 4]); }
};
CallerBuffer MakeBuffer(UINTN X, UINTN Y, UINTN W, UINTN H, UINTN Delta, UINT8 Sentinel) {
  CallerBuffer B;
  B.Delta = Delta == 0 ? W * 4 : Delta;
  B.Bytes.assign((Y + H - 1) * B.Delta + (X + W) * 4, Sentinel);
  return B;
}

class LinearBltTest : public VbeRig {
 protected:
  // Sets up the layout as mode 0 and switches to it; the BIOS leaves a pattern on the
  // screen (reserved bytes included) that the reference starts from.
  void UseLayout(const Layout &L) {
    sim::VbeModeSpec Spec = sim::DirectColourMode(0x141, L.Width, L.Height, L.BitsPerPixel);
    Spec.BytesPerScanLine = L.BytesPerScanLine;
    Spec.Banked = L.Colours;
    Vbe.Modes = {Spec};
    Vbe.AfterSwitch = [](UINT8 *Fb, const sim::VbeModeSpec &M) {
      for (UINTN I = 0; I < M.FrameBytes(); ++I) Fb[I] = static_cast<UINT8>(I * 13 + 5);
    };
    BuildTable({LinearEntry(Spec, Vbe.FrameBufferAddress(), L.Colours, PixelBitMask)});
    ASSERT_EQ(Gop()->SetMode(Gop(), 0), EFI_SUCCESS);
    Ref.Entry = Device->ModeTable[0];
    Ref.Pitch = Spec.LinearScanLine();
    Ref.BytesPerPixel = L.BitsPerPixel / 8;
    Ref.Bytes.assign(Vbe.FrameBuffer(), Vbe.FrameBuffer() + Spec.FrameBytes());
    Columns = L.Width;
    Rows = L.Height;
  }

  std::vector<UINT8> Screen() { return {Vbe.FrameBuffer(), Vbe.FrameBuffer() + Ref.Bytes.size()}; }
  std::vector<UINT8> Shadow() const {
    return {Device->FrameBufferShadow, Device->FrameBufferShadow + Ref.Bytes.size()};
  }

  // Screen and shadow both match the reference.
  void ExpectReference(const std::string &Case) {
    ASSERT_EQ(Screen(), Ref.Bytes) << Case << ": frame buffer";
    ASSERT_EQ(Shadow(), Ref.Bytes) << Case << ": shadow";
  }

  EFI_STATUS Blt(Pixel *Buffer, EFI_GRAPHICS_OUTPUT_BLT_OPERATION Op, UINTN Sx, UINTN Sy, UINTN Dx, UINTN Dy,
                 UINTN W, UINTN H, UINTN Delta) {
    return Gop()->Blt(Gop(), Buffer, Op, Sx, Sy, Dx, Dy, W, H, Delta);
  }

  ReferenceScreen Ref;
  UINTN Columns = 0, Rows = 0;
};

TEST_F(LinearBltTest, RandomOperationsMatchTheReferenceInEveryLayout) {
  for (const Layout &L : Layouts) {
    SCOPED_TRACE(L.Name);
    FreeVideoDevice(Device);
    Device = NewDevice();
    UseLayout(L);
    std::mt19937 Random(1234);
    auto Pick = [&](UINTN Below) { return static_cast<UINTN>(Random() % Below); };
    for (int Step = 0; Step < 300; ++Step) {
      const auto Op = static_cast<EFI_GRAPHICS_OUTPUT_BLT_OPERATION>(Pick(4));
      const UINTN W = 1 + Pick(Columns), H = 1 + Pick(Rows);
      const UINTN Sx = Pick(Columns - W + 1), Sy = Pick(Rows - H + 1);
      const UINTN Dx = Pick(Columns - W + 1), Dy = Pick(Rows - H + 1);
      // The caller's rectangle sits somewhere in a buffer of its own geometry.
      const UINTN Bx = Pick(4), By = Pick(4);
      const UINTN Delta = Pick(3) == 0 ? 0 : (Bx + W + Pick(3)) * 4;
      const std::string Case = "step " + std::to_string(Step) + " op " + std::to_string(Op) + " " +
                               std::to_string(W) + "x" + std::to_string(H) + " delta " + std::to_string(Delta);
      if (Delta == 0 && Bx != 0 && Op != EfiBltVideoFill) continue;  // rows of exactly Width pixels

      switch (Op) {
        case EfiBltVideoFill: {
          Pixel Colour{static_cast<UINT8>(Random()), static_cast<UINT8>(Random()), static_cast<UINT8>(Random()),
                       static_cast<UINT8>(Random())};
          ASSERT_EQ(Blt(&Colour, Op, Pick(50), Pick(50), Dx, Dy, W, H, Pick(50)), EFI_SUCCESS) << Case;
          for (UINTN Y = 0; Y < H; ++Y)
            for (UINTN X = 0; X < W; ++X) Ref.Store(Dx + X, Dy + Y, Colour);
          break;
        }
        case EfiBltVideoToBltBuffer: {
          CallerBuffer Out = MakeBuffer(Bx, By, W, H, Delta, 0xC3);
          CallerBuffer Expected = Out;
          for (UINTN Y = 0; Y < H; ++Y)
            for (UINTN X = 0; X < W; ++X) Expected.At(Bx + X, By + Y) = Ref.Load(Sx + X, Sy + Y);
          ASSERT_EQ(Blt(Out.Data(), Op, Sx, Sy, Bx, By, W, H, Delta), EFI_SUCCESS) << Case;
          ASSERT_EQ(Out.Bytes, Expected.Bytes) << Case << ": caller's buffer";
          break;
        }
        case EfiBltBufferToVideo: {
          CallerBuffer In = MakeBuffer(Bx, By, W, H, Delta, 0);
          for (UINT8 &B : In.Bytes) B = static_cast<UINT8>(Random());
          ASSERT_EQ(Blt(In.Data(), Op, Bx, By, Dx, Dy, W, H, Delta), EFI_SUCCESS) << Case;
          for (UINTN Y = 0; Y < H; ++Y)
            for (UINTN X = 0; X < W; ++X) Ref.Store(Dx + X, Dy + Y, In.At(Bx + X, By + Y));
          break;
        }
        default:
          ASSERT_EQ(Blt(nullptr, Op, Sx, Sy, Dx, Dy, W, H, Delta), EFI_SUCCESS) << Case;
          Ref.Move(Sx, Sy, Dx, Dy, W, H);
          break;
      }
      ExpectReference(Case);
    }
  }
}

TEST_F(LinearBltTest, OverlappingScreenCopiesMoveTheRectangleAsAWhole) {
  struct Case {
    const char *Name;
    UINTN Sx, Sy, Dx, Dy, W, H;
  } Cases[] = {
      {"one row down onto itself", 0, 0, 0, 1, 13, 8},
      {"one row up onto itself", 0, 1, 0, 0, 13, 8},
      {"right by one within the same rows", 0, 2, 1, 2, 12, 5},
      {"left by one within the same rows", 1, 2, 0, 2, 12, 5},
      {"down and right, half overlapping", 2, 2, 5, 4, 6, 5},
      {"up and left, half overlapping", 5, 4, 2, 2, 6, 5},
      {"onto itself", 3, 3, 3, 3, 4, 4},
  };
  UseLayout(Layouts[0]);
  for (const Case &C : Cases) {
    ASSERT_EQ(Blt(nullptr, EfiBltVideoToVideo, C.Sx, C.Sy, C.Dx, C.Dy, C.W, C.H, 0), EFI_SUCCESS) << C.Name;
    Ref.Move(C.Sx, C.Sy, C.Dx, C.Dy, C.W, C.H);
    ExpectReference(C.Name);
  }
}

TEST_F(LinearBltTest, RowDownMovesEveryRowWithoutRepeatingTheTop) {
  UseLayout(Layouts[0]);
  std::vector<Pixel> Rows0(Columns * Rows);
  for (UINTN Y = 0; Y < Rows; ++Y)
    for (UINTN X = 0; X < Columns; ++X) Rows0[Y * Columns + X] = Pixel{static_cast<UINT8>(Y), 0, 0, 0};
  ASSERT_EQ(Blt(Rows0.data(), EfiBltBufferToVideo, 0, 0, 0, 0, Columns, Rows, 0), EFI_SUCCESS);
  ASSERT_EQ(Blt(nullptr, EfiBltVideoToVideo, 0, 0, 0, 1, Columns, Rows - 1, 0), EFI_SUCCESS);
  std::vector<Pixel> Out(Columns * Rows);
  ASSERT_EQ(Blt(Out.data(), EfiBltVideoToBltBuffer, 0, 0, 0, 0, Columns, Rows, 0), EFI_SUCCESS);
  for (UINTN Y = 0; Y < Rows; ++Y)
    EXPECT_EQ(Out[Y * Columns + 4].Blue, Y == 0 ? 0 : Y - 1) << "row " << Y;
}

TEST_F(LinearBltTest, RefusedRectanglesAndArgumentsWriteNothing) {
  UseLayout(Layouts[0]);  // 13 x 9
  Pixel Buffer[200] = {};
  struct Case {
    const char *Name;
    Pixel *Buffer;
    UINT32 Op;
    UINTN Sx, Sy, Dx, Dy, W, H;
  } Cases[] = {
      {"operation 4", Buffer, 4, 0, 0, 0, 0, 1, 1},
      {"operation 0xFFFFFFFF", Buffer, 0xFFFFFFFF, 0, 0, 0, 0, 1, 1},
      {"fill, width 0", Buffer, EfiBltVideoFill, 0, 0, 0, 0, 0, 1},
      {"fill, height 0", Buffer, EfiBltVideoFill, 0, 0, 0, 0, 1, 0},
      {"to buffer, width 0", Buffer, EfiBltVideoToBltBuffer, 0, 0, 0, 0, 0, 1},
      {"from buffer, height 0", Buffer, EfiBltBufferToVideo, 0, 0, 0, 0, 1, 0},
      {"screen copy, width 0", Buffer, EfiBltVideoToVideo, 0, 0, 0, 0, 0, 1},
      {"fill, one pixel wider than the screen", Buffer, EfiBltVideoFill, 0, 0, 0, 0, 14, 9},
      {"fill, one row taller than the screen", Buffer, EfiBltVideoFill, 0, 0, 0, 0, 13, 10},
      {"fill past the right edge", Buffer, EfiBltVideoFill, 0, 0, 12, 0, 2, 1},
      {"from buffer past the bottom", Buffer, EfiBltBufferToVideo, 0, 0, 0, 8, 1, 2},
      {"to buffer, source past the bottom", Buffer, EfiBltVideoToBltBuffer, 0, 8, 0, 0, 1, 2},
      {"to buffer, source past the right edge", Buffer, EfiBltVideoToBltBuffer, 10, 0, 0, 0, 4, 1},
      {"screen copy, source below the last row, destination fits", Buffer, EfiBltVideoToVideo, 0, 5, 0, 0, 2, 5},
      {"screen copy, destination past the right edge", Buffer, EfiBltVideoToVideo, 0, 0, 12, 0, 2, 1},
      {"fill, DestinationY 2^64-1 with height 2", Buffer, EfiBltVideoFill, 0, 0, 0, MaxUintn, 1, 2},
      {"fill, DestinationX 2^64-1 with width 2", Buffer, EfiBltVideoFill, 0, 0, MaxUintn, 0, 2, 1},
      {"from buffer, DestinationY 2^64-3 with height 4", Buffer, EfiBltBufferToVideo, 0, 0, 0, MaxUintn - 2, 1, 4},
      {"to buffer, SourceY 2^64-1 with height 2", Buffer, EfiBltVideoToBltBuffer, 0, MaxUintn, 0, 0, 1, 2},
      {"screen copy, SourceX 2^64-2 with width 3", Buffer, EfiBltVideoToVideo, MaxUintn - 1, 0, 0, 0, 3, 1},
      {"fill, width 2^64-1 from x 1", Buffer, EfiBltVideoFill, 0, 0, 1, 0, MaxUintn, 1},
      {"screen copy, height 2^64-1", Buffer, EfiBltVideoToVideo, 0, 1, 0, 0, 1, MaxUintn},
      {"fill with a null buffer", nullptr, EfiBltVideoFill, 0, 0, 0, 0, 1, 1},
      {"to buffer with a null buffer", nullptr, EfiBltVideoToBltBuffer, 0, 0, 0, 0, 1, 1},
      {"from buffer with a null buffer", nullptr, EfiBltBufferToVideo, 0, 0, 0, 0, 1, 1},
  };
  const std::vector<UINT8> Before = Ref.Bytes;
  for (const Case &C : Cases) {
    Sim.Boot().ClearTplHistory();
    const UINTN Copies = Sim.Boot().Calls(sim::Service::CopyMem);
    std::memset(Buffer, 0x77, sizeof(Buffer));
    EXPECT_EQ(Gop()->Blt(Gop(), C.Buffer, static_cast<EFI_GRAPHICS_OUTPUT_BLT_OPERATION>(C.Op), C.Sx, C.Sy, C.Dx,
                         C.Dy, C.W, C.H, 0),
              EFI_INVALID_PARAMETER)
        << C.Name;
    EXPECT_TRUE(Sim.Boot().TplHistory().empty()) << C.Name << ": no TPL change";
    EXPECT_EQ(Sim.Boot().Calls(sim::Service::CopyMem), Copies) << C.Name;
    for (const Pixel &P : Buffer) ASSERT_EQ(P.Blue, 0x77) << C.Name << ": caller's buffer written";
    ExpectReference(C.Name);
  }
  EXPECT_EQ(Ref.Bytes, Before);
  EXPECT_EQ(LinearBlt(nullptr, Buffer, EfiBltVideoFill, 0, 0, 0, 0, 1, 1, 0), EFI_INVALID_PARAMETER) << "null This";
}

TEST_F(LinearBltTest, RectanglesEndingExactlyAtTheEdgesAreAccepted) {
  UseLayout(Layouts[0]);
  std::vector<Pixel> Whole(Columns * Rows, Pixel{1, 2, 3, 4});
  EXPECT_EQ(Blt(Whole.data(), EfiBltVideoFill, 0, 0, 0, 0, Columns, Rows, 0), EFI_SUCCESS);
  EXPECT_EQ(Blt(Whole.data(), EfiBltVideoToBltBuffer, 0, 0, 0, 0, Columns, Rows, 0), EFI_SUCCESS);
  EXPECT_EQ(Blt(Whole.data(), EfiBltBufferToVideo, 0, 0, 0, 0, Columns, Rows, 0), EFI_SUCCESS);
  EXPECT_EQ(Blt(nullptr, EfiBltVideoToVideo, 0, 0, 0, 0, Columns, Rows, 0), EFI_SUCCESS);
  EXPECT_EQ(Blt(Whole.data(), EfiBltVideoFill, 0, 0, Columns - 1, Rows - 1, 1, 1, 0), EFI_SUCCESS);
  EXPECT_EQ(Blt(nullptr, EfiBltVideoToVideo, Columns - 1, Rows - 1, 0, 0, 1, 1, 0), EFI_SUCCESS);
}

TEST_F(LinearBltTest, FillTakesTheFirstPixelWhateverSourceAndDeltaSay) {
  UseLayout(Layouts[0]);
  Pixel Colours[4] = {{0x10, 0x20, 0x30, 0xFF}, {0x99, 0x99, 0x99, 0}, {0x98, 0x98, 0x98, 0}, {0x97, 0x97, 0x97, 0}};
  ASSERT_EQ(Blt(Colours, EfiBltVideoFill, 3, 1, 2, 3, 5, 4, 4), EFI_SUCCESS);
  for (UINTN Y = 3; Y < 7; ++Y)
    for (UINTN X = 2; X < 7; ++X) Ref.Store(X, Y, Colours[0]);
  ExpectReference("fill");
  EXPECT_EQ(Ref.Value(2, 3), 0x00302010u) << "reserved byte of the screen pixel is 0";
}

TEST_F(LinearBltTest, CallerRowsFollowDeltaAndBytesBetweenRowsStayUntouched) {
  UseLayout(Layouts[0]);
  // Delta 0: row i starts Width x 4 x i bytes after row 0.
  std::vector<Pixel> Packed(3 * 2);
  for (UINTN I = 0; I < Packed.size(); ++I) Packed[I] = Pixel{static_cast<UINT8>(I + 1), 0, 0, 0};
  ASSERT_EQ(Blt(Packed.data(), EfiBltBufferToVideo, 0, 0, 4, 4, 3, 2, 0), EFI_SUCCESS);
  for (UINTN Y = 0; Y < 2; ++Y)
    for (UINTN X = 0; X < 3; ++X) Ref.Store(4 + X, 4 + Y, Packed[Y * 3 + X]);
  ExpectReference("buffer to video, Delta 0");

  // A wider Delta: the two pixels of padding after each row are left alone.
  std::vector<Pixel> Padded(5 * 2, Pixel{0xEE, 0xEE, 0xEE, 0xEE});
  ASSERT_EQ(Blt(Padded.data(), EfiBltVideoToBltBuffer, 4, 4, 0, 0, 3, 2, 5 * 4), EFI_SUCCESS);
  for (UINTN Y = 0; Y < 2; ++Y)
    for (UINTN X = 0; X < 5; ++X) {
      const Pixel Expected = X < 3 ? Pixel{static_cast<UINT8>(Y * 3 + X + 1), 0, 0, 0} : Pixel{0xEE, 0xEE, 0xEE, 0xEE};
      EXPECT_TRUE(SamePixel(Padded[Y * 5 + X], Expected)) << "row " << Y << " pixel " << X;
    }
}

TEST_F(LinearBltTest, ScreenToBufferReturnsReservedZeroAndTheScreenTheSwitchLeft) {
  for (const Layout &L : Layouts) {
    SCOPED_TRACE(L.Name);
    FreeVideoDevice(Device);
    Device = NewDevice();
    UseLayout(L);
    std::vector<Pixel> Out(Columns * Rows, Pixel{0xAA, 0xAA, 0xAA, 0xAA});
    ASSERT_EQ(Blt(Out.data(), EfiBltVideoToBltBuffer, 0, 0, 0, 0, Columns, Rows, 0), EFI_SUCCESS);
    for (UINTN Y = 0; Y < Rows; ++Y)
      for (UINTN X = 0; X < Columns; ++X) {
        ASSERT_TRUE(SamePixel(Out[Y * Columns + X], Ref.Load(X, Y))) << "pixel " << X << "," << Y;
        ASSERT_EQ(Out[Y * Columns + X].Reserved, 0);
      }
  }
}

TEST_F(LinearBltTest, PixelBytesOfA32BitBlueGreenRedMode) {
  UseLayout(Layouts[0]);
  Pixel P{0x11, 0x22, 0x33, 0x44};
  ASSERT_EQ(Blt(&P, EfiBltBufferToVideo, 0, 0, 5, 2, 1, 1, 0), EFI_SUCCESS);
  const UINT8 *Stored = Vbe.FrameBuffer() + 2 * Ref.Pitch + 5 * 4;
  EXPECT_EQ(std::vector<UINT8>(Stored, Stored + 4), (std::vector<UINT8>{0x11, 0x22, 0x33, 0x00}));
}

TEST_F(LinearBltTest, NarrowFieldsKeepTheLowBitsOfEachComponent) {
  UseLayout(Layouts[4]);  // 5:6:5 at 11/5/0 in a 32-bit pixel
  Pixel P{0xFF, 0xC1, 0x23, 0xFF};
  ASSERT_EQ(Blt(&P, EfiBltBufferToVideo, 0, 0, 0, 0, 1, 1, 0), EFI_SUCCESS);
  EXPECT_EQ(Ref.Pitch, 8u * 4);
  const UINT32 Expected = (0x03u << 11) | (0x01u << 5) | 0x1Fu;
  UINT32 Stored;
  std::memcpy(&Stored, Vbe.FrameBuffer(), 4);
  EXPECT_EQ(Stored, Expected);
  Pixel Back{};
  ASSERT_EQ(Blt(&Back, EfiBltVideoToBltBuffer, 0, 0, 0, 0, 1, 1, 0), EFI_SUCCESS);
  EXPECT_TRUE(SamePixel(Back, Pixel{0x1F, 0x01, 0x03, 0}));
}

TEST_F(LinearBltTest, The24BitBottomRightPixelIsReadWithinTheShadow) {
  UseLayout(Layouts[2]);  // rows exactly 3 x width: the last pixel ends the shadow
  ASSERT_EQ(PoolSize(Device->FrameBufferShadow), Ref.Bytes.size());
  Pixel P{0x01, 0x02, 0x03, 0x04};
  ASSERT_EQ(Blt(&P, EfiBltVideoFill, 0, 0, Columns - 1, Rows - 1, 1, 1, 0), EFI_SUCCESS);
  Pixel Out{};
  ASSERT_EQ(Blt(&Out, EfiBltVideoToBltBuffer, Columns - 1, Rows - 1, 0, 0, 1, 1, 0), EFI_SUCCESS);
  EXPECT_TRUE(SamePixel(Out, Pixel{0x01, 0x02, 0x03, 0}));
  ASSERT_EQ(Blt(nullptr, EfiBltVideoToVideo, Columns - 1, Rows - 1, 0, 0, 1, 1, 0), EFI_SUCCESS);
}

TEST_F(LinearBltTest, EachOperationRunsAtNotifyAndRestoresTheCallersLevel) {
  UseLayout(Layouts[0]);
  Pixel Buffer[3 * 2 * 2] = {};  // rows of two pixels, rectangle at (1, 1) for the screen-to-buffer copy
  for (EFI_TPL Caller : {TPL_APPLICATION, TPL_CALLBACK}) {
    for (UINT32 Op = 0; Op < 4; ++Op) {
      sim::TplGuard AtCaller(Sim.Boot(), Caller);
      Sim.Boot().ClearTplHistory();
      ASSERT_EQ(Blt(Buffer, static_cast<EFI_GRAPHICS_OUTPUT_BLT_OPERATION>(Op), 0, 0, 1, 1, 2, 2, 0), EFI_SUCCESS);
      const std::vector<sim::TplChange> Expected = {{sim::TplChange::Raise, Caller, TPL_NOTIFY},
                                                    {sim::TplChange::Restore, TPL_NOTIFY, Caller}};
      EXPECT_EQ(Sim.Boot().TplHistory(), Expected) << "operation " << Op << " from level " << Caller;
    }
  }
}

TEST_F(LinearBltTest, DrawingStraightIntoTheFrameBufferIsNotSeenThroughTheShadow) {
  UseLayout(Layouts[0]);
  // Another agent writes the frame buffer directly.
  for (UINTN Y = 0; Y < 2; ++Y) std::memset(Vbe.FrameBuffer() + Y * Ref.Pitch, 0xFF, Columns * 4);
  Pixel Out{};
  ASSERT_EQ(Blt(&Out, EfiBltVideoToBltBuffer, 0, 0, 0, 0, 1, 1, 0), EFI_SUCCESS);
  EXPECT_TRUE(SamePixel(Out, Ref.Load(0, 0))) << "read from the shadow";
  // A screen copy puts the shadow's older content over it.
  ASSERT_EQ(Blt(nullptr, EfiBltVideoToVideo, 0, 0, 0, 0, Columns, 2, 0), EFI_SUCCESS);
  ExpectReference("screen copy onto itself");
}

TEST_F(LinearBltTest, BeforeAnyModeIsSetTheBltRefuses) {
  sim::VbeModeSpec Spec = sim::DirectColourMode(0x141, 16, 8, 32);
  Vbe.Modes = {Spec};
  BuildTable({LinearEntry(Spec, Vbe.FrameBufferAddress())});
  Pixel Colour{1, 2, 3, 0};
  EXPECT_EQ(Blt(&Colour, EfiBltVideoFill, 0, 0, 0, 0, 1, 1, 0), EFI_DEVICE_ERROR);
  EXPECT_EQ(Blt(nullptr, EfiBltVideoToVideo, 0, 0, 0, 1, 1, 1, 0), EFI_DEVICE_ERROR);
  EXPECT_TRUE(Sim.Boot().TplHistory().empty());
}

TEST_F(LinearBltTest, AfterAFailedSwitchTheBltRefusesUntilAModeIsSet) {
  // Mode 0 is larger than mode 1: drawing mode 0's rectangles through mode 1's shadow
  // would run past it.
  sim::VbeModeSpec Large = sim::DirectColourMode(0x141, 16, 8, 32);
  sim::VbeModeSpec Small = sim::DirectColourMode(0x112, 4, 3, 24);
  Vbe.Modes = {Large, Small};
  BuildTable({LinearEntry(Large, Vbe.FrameBufferAddress()),
              LinearEntry(Small, Vbe.FrameBufferAddress(), sim::VbeLayoutRGB888, PixelBitMask)});
  ASSERT_EQ(Gop()->SetMode(Gop(), 0), EFI_SUCCESS);
  Pixel Colour{9, 9, 9, 0};
  std::vector<Pixel> Whole(16 * 8);

  struct Case {
    const char *Name;
    UINTN FailingAllocation;  // 0: the BIOS refuses the switch
  } Cases[] = {{"the BIOS refused the switch", 0}, {"no pool for the new shadow", 2}, {"no pool for the scan line", 1}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Vbe.RefuseSetMode = {};
    if (C.FailingAllocation == 0)
      Vbe.RefuseSetMode = {0x112};
    else
      Sim.Boot().FailCall(sim::Service::AllocatePool, C.FailingAllocation);
    ASSERT_TRUE(EFI_ERROR(Gop()->SetMode(Gop(), 1)));
    Sim.Boot().ClearFailures();
    ASSERT_EQ(Gop()->Mode->Mode, 0u);

    const std::vector<UINT8> ScreenBefore(Vbe.FrameBuffer(), Vbe.FrameBuffer() + 16 * 4 * 8);
    Sim.Boot().ClearTplHistory();
    const UINTN Copies = Sim.Boot().Calls(sim::Service::CopyMem);
    EXPECT_EQ(Blt(&Colour, EfiBltVideoFill, 0, 0, 0, 0, 16, 8, 0), EFI_DEVICE_ERROR);
    EXPECT_EQ(Blt(Whole.data(), EfiBltBufferToVideo, 0, 0, 0, 0, 16, 8, 0), EFI_DEVICE_ERROR);
    EXPECT_EQ(Blt(Whole.data(), EfiBltVideoToBltBuffer, 0, 0, 0, 0, 16, 8, 0), EFI_DEVICE_ERROR);
    EXPECT_EQ(Blt(nullptr, EfiBltVideoToVideo, 0, 0, 0, 1, 16, 7, 0), EFI_DEVICE_ERROR);
    EXPECT_EQ(Blt(&Colour, EfiBltVideoFill, 0, 0, 0, 0, 17, 8, 0), EFI_INVALID_PARAMETER)
        << "the argument checks still come first";
    EXPECT_EQ(Sim.Boot().Calls(sim::Service::CopyMem), Copies);
    EXPECT_TRUE(Sim.Boot().TplHistory().empty());
    EXPECT_EQ(std::vector<UINT8>(Vbe.FrameBuffer(), Vbe.FrameBuffer() + ScreenBefore.size()), ScreenBefore);

    // A successful switch ends the refusal; Mode.Mode still names mode 0, yet setting it
    // again switches for real, since the buffers held are not mode 0's.
    Vbe.RefuseSetMode = {};
    const UINTN SwitchesBefore = Vbe.SetModeCalls().size();
    ASSERT_EQ(Gop()->SetMode(Gop(), 0), EFI_SUCCESS);
    EXPECT_EQ(Vbe.SetModeCalls().size(), SwitchesBefore + 1);
    EXPECT_EQ(PoolSize(Device->FrameBufferShadow), 16u * 4 * 8);
    EXPECT_EQ(Blt(&Colour, EfiBltVideoFill, 0, 0, 0, 0, 16, 8, 0), EFI_SUCCESS);
  }
}

}  // namespace
}  // namespace vbe_test
