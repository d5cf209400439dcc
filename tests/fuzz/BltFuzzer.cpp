// Blt driven by a hostile caller. The input picks a mode (one or two linear modes of 24
// or 32 bits with any colour layout and padded rows, or the VGA planar mode) and then a
// sequence of Blt calls with any operation code, coordinates, sizes and Delta, mixed
// with mode switches that the BIOS may refuse. The caller's buffer is sized from the
// arguments of each call the rectangle rules accept; a call the driver refuses must
// write nothing: not the caller's buffer, not the screen, not a register.
#include <algorithm>
#include <cstring>
#include <vector>

#include "BltCalls.h"
#include "LegacyBios.h"
#include "PciController.h"
#include "Platform.h"
#include "VbeBios.h"
#include "VgaPlanes.h"
#include "VideoDevice.h"

namespace {

using namespace fuzz;
using Pixel = EFI_GRAPHICS_OUTPUT_BLT_PIXEL;
using Bytes = std::vector<UINT8>;

constexpr UINTN MaxCalls = 24;
// One screen to drive: what it shows, and whether a refused call left it alone.
class Screen {
 public:
  virtual ~Screen() = default;
  virtual EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop() = 0;
  virtual UINTN Columns() = 0;
  virtual UINTN Rows() = 0;
  virtual Bytes Snapshot() = 0;
  virtual void CheckConsistent() {}
};

class LinearScreen : public Screen {
 public:
  explicit LinearScreen(fuzz::Input &In) {
    Vbe.FrameBufferCap = 64 * 1024;
    const UINTN Count = In.Range<UINTN>(1, 2);
    for (UINTN I = 0; I < Count; ++I) {
      sim::VbeModeSpec Mode;
      Mode.Number = static_cast<UINT16>(0x140 + I);
      Mode.XResolution = In.Range<UINT16>(1, 40);
      Mode.YResolution = In.Range<UINT16>(1, 40);
      Mode.BitsPerPixel = In.Bool() ? 24 : 32;
      Mode.BytesPerScanLine = static_cast<UINT16>(Mode.XResolution * (Mode.BitsPerPixel / 8) + In.Range<UINT16>(0, 9));
      sim::VbeColourLayout L;
      for (sim::VbeColourField *F : {&L.Red, &L.Green, &L.Blue, &L.Reserved}) {
        F->MaskSize = In.Range<UINT8>(0, 9);
        F->FieldPosition = In.Byte() % 8 == 0 ? In.Byte() : In.Range<UINT8>(0, 31);
      }
      // A third of the modes have the layout adapters offer, which has its own row paths.
      if (In.Byte() % 3 == 0) {
        L.Red = {8, 16};
        L.Green = {8, 8};
        L.Blue = {8, 0};
      }
      Mode.Banked = L;
      Vbe.Modes.push_back(Mode);
    }
    Pattern = In.Byte();
    Vbe.AfterSwitch = [this](UINT8 *Fb, const sim::VbeModeSpec &M) {
      for (UINTN I = 0; I < M.FrameBytes(); ++I) Fb[I] = static_cast<UINT8>(I * 37 + Pattern);
    };

    gServiceGlobals = {};
    InitializeServiceGlobals(Sim.CreateImageHandle(), Sim.SystemTable());
    Device = NewRecord(Sim);
    Device->LegacyBios = Bios.Protocol();
    // Both forms of the 24-bit rows: the byte shuffle only where the processor has it.
    gProcessorFeatures.Ssse3 = In.Bool() && __builtin_cpu_supports("ssse3");
    EFI_PHYSICAL_ADDRESS Low = 0xFFFFF;
    FUZZ_CHECK(Sim.Boot().AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &Low) == EFI_SUCCESS, "page");
    Device->LowMemory = Low;
    Device->LowPageCount = 1;
    Device->VbeCrtcInfo = reinterpret_cast<VOID *>(Low + 0x300);
    Device->VbeEdid = Device->VbeCrtcInfo;

    // The table as discovery describes these modes.
    auto *Table = static_cast<VideoModeEntry *>(Pool(Vbe.Modes.size() * sizeof(VideoModeEntry)));
    std::memset(Table, 0, Vbe.Modes.size() * sizeof(VideoModeEntry));
    for (UINTN I = 0; I < Vbe.Modes.size(); ++I) {
      const sim::VbeModeSpec &M = Vbe.Modes[I];
      VideoModeEntry &E = Table[I];
      E.VbeModeNumber = M.Number;
      E.BytesPerScanLine = M.LinearScanLine();
      E.FrameBufferBase = Vbe.FrameBufferAddress();
      E.FrameBufferSize = 0x10000;
      E.HorizontalResolution = M.XResolution;
      E.VerticalResolution = M.YResolution;
      E.RefreshRate = 60;
      E.BitsPerPixel = M.BitsPerPixel;
      E.RedPosition = M.Banked->Red.FieldPosition;
      E.RedMask = FieldMask(M.Banked->Red.MaskSize);
      E.GreenPosition = M.Banked->Green.FieldPosition;
      E.GreenMask = FieldMask(M.Banked->Green.MaskSize);
      E.BluePosition = M.Banked->Blue.FieldPosition;
      E.BlueMask = FieldMask(M.Banked->Blue.MaskSize);
      E.ReservedPosition = M.Banked->Reserved.FieldPosition;
      E.ReservedMask = FieldMask(M.Banked->Reserved.MaskSize);
      E.PixelFormat = PixelBitMask;
    }
    Device->ModeTable = Table;
    auto *Mode = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *>(Pool(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE)));
    std::memset(Mode, 0, sizeof(*Mode));
    Mode->Info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(Pool(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION)));
    Mode->MaxMode = static_cast<UINT32>(Vbe.Modes.size());
    Mode->Mode = ModeNumberNone;
    Device->GraphicsOutput.Mode = Mode;
    Device->GraphicsOutput.QueryMode = GraphicsQueryMode;
    Device->GraphicsOutput.SetMode = GraphicsSetMode;
    Device->GraphicsOutput.Blt = LinearBlt;
    FUZZ_CHECK(GraphicsSetMode(&Device->GraphicsOutput, 0) == EFI_SUCCESS, "first mode");
  }
  ~LinearScreen() override {
    FreeVideoDevice(Device);
    Sim.ExpectCleanShutdown();
    gServiceGlobals = {};
  }

  static VideoDevice *NewRecord(sim::Platform &P) {
    VOID *Record = nullptr;
    FUZZ_CHECK(P.Boot().AllocatePool(EfiBootServicesData, sizeof(VideoDevice), &Record) == EFI_SUCCESS, "record");
    std::memset(Record, 0, sizeof(VideoDevice));
    auto *D = static_cast<VideoDevice *>(Record);
    D->Signature = VideoDeviceSignature;
    D->ModeNotSet = TRUE;
    D->GraphicsReady = TRUE;
    return D;
  }
  VOID *Pool(UINTN Size) {
    VOID *P = nullptr;
    FUZZ_CHECK(Sim.Boot().AllocatePool(EfiBootServicesData, Size, &P) == EFI_SUCCESS, "pool");
    return P;
  }

  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop() override { return &Device->GraphicsOutput; }
  const VideoModeEntry &Current() { return Device->ModeTable[Gop()->Mode->Mode]; }
  UINTN Columns() override { return Current().HorizontalResolution; }
  UINTN Rows() override { return Current().VerticalResolution; }
  Bytes Snapshot() override {
    Bytes All(Vbe.FrameBuffer(), Vbe.FrameBuffer() + Vbe.FrameBufferSize());
    if (Device->FrameBufferShadow != nullptr) {
      const sim::PoolAllocation *A = Sim.Boot().FindPool(Device->FrameBufferShadow);
      All.insert(All.end(), Device->FrameBufferShadow, Device->FrameBufferShadow + A->Size);
    }
    return All;
  }
  // The shadow is the image of the screen: every change reached both.
  void CheckConsistent() override {
    if (Device->ModeBuffersStale) return;
    const UINTN Size = static_cast<UINTN>(Current().BytesPerScanLine) * Current().VerticalResolution;
    FUZZ_CHECK(std::memcmp(Device->FrameBufferShadow, Vbe.FrameBuffer(), Size) == 0,
               "the shadow differs from the frame buffer");
  }
  bool Stale() const { return Device->ModeBuffersStale; }

  sim::Platform Sim;
  sim::LegacyBios Bios;
  sim::VbeBios Vbe{Bios.Video()};
  VideoDevice *Device = nullptr;
  UINT8 Pattern = 0;
};

class PlanarScreen : public Screen {
 public:
  explicit PlanarScreen(fuzz::Input &In) {
    gServiceGlobals = {};
    InitializeServiceGlobals(Sim.CreateImageHandle(), Sim.SystemTable());
    Pci.SetClassCode(0x03, 0x00, 0x00);
    Pci.Install(Sim);
    Vga.Attach(Sim);
    Vga.AnswerModeSet(Bios.Video());
    Device = LinearScreen::NewRecord(Sim);
    Device->PciIo = Pci.Protocol();
    Device->LegacyBios = Bios.Protocol();
    Device->IsVgaClass = TRUE;
    FUZZ_CHECK(SetupVgaFallbackMode(Device) == EFI_SUCCESS, "planar mode");
    const UINT8 Seed = In.Byte();
    for (UINTN Plane = 0; Plane < 4; ++Plane)
      for (UINTN Offset = 0; Offset < 38400; ++Offset)
        Vga.SetPlaneByte(Plane, Offset, static_cast<UINT8>(Offset * (Plane + 3) + Seed));
  }
  ~PlanarScreen() override {
    FreeVideoDevice(Device);
    Sim.ExpectCleanShutdown();
    gServiceGlobals = {};
  }
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop() override { return &Device->GraphicsOutput; }
  UINTN Columns() override { return 640; }
  UINTN Rows() override { return 480; }
  Bytes Snapshot() override {
    // Writes and register stores are counted by the hardware; a refused call has none.
    const sim::VgaPlanes::Counters &C = Vga.Count();
    Bytes Seen(3 * sizeof(UINTN));
    const UINTN Values[3] = {C.MemoryWrites, C.GraphicsRegisterWrites, C.SequencerRegisterWrites};
    std::memcpy(Seen.data(), Values, sizeof(Values));
    return Seen;
  }

  sim::Platform Sim;
  sim::PciController Pci;
  sim::LegacyBios Bios;
  sim::VgaPlanes Vga;
  VideoDevice *Device = nullptr;
};

void Drive(fuzz::Input &In, Screen &S, LinearScreen *Linear) {
  sim::Platform &Sim = sim::Platform::Current();
  for (UINTN Step = 0; Step < MaxCalls && !In.Empty(); ++Step) {
    EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = S.Gop();
    if (In.Byte() % 8 == 0) {
      // A mode switch, possibly refused by the BIOS or short of pool.
      const UINT32 Number = In.Byte() % 4 == 0 ? In.Dword() : In.Range<UINT32>(0, 2);
      const UINT8 Trouble = In.Byte();
      if (Linear != nullptr && (Trouble & 1) && Number < Linear->Vbe.Modes.size())
        Linear->Vbe.RefuseSetModeOnce.insert(Linear->Vbe.Modes[Number].Number);
      if (Trouble & 2) Sim.Boot().FailAllocation(In.Range<UINTN>(1, 2));
      (void)Gop->SetMode(Gop, Number);
      Sim.Boot().ClearFailures();
      if (Linear != nullptr) Linear->Vbe.RefuseSetModeOnce.clear();
      continue;
    }

    const Call C = DrawCall(In, S.Columns(), S.Rows());
    const bool Accept = Acceptable(C, S.Columns(), S.Rows());
    const bool Stale = Linear != nullptr && Linear->Stale();
    UINTN Size = RefusedBufferPixels * sizeof(Pixel);
    // A caller can only pass a buffer it has: accepted calls whose buffer would be
    // beyond any caller are not made.
    if (Accept && !Stale && !SizeCallerBuffer(C, &Size)) continue;
    Bytes Buffer(std::max<UINTN>(Size, sizeof(Pixel)), CallerFill);
    const auto Untouched = [&Buffer] {
      return std::all_of(Buffer.begin(), Buffer.end(), [](UINT8 B) { return B == CallerFill; });
    };
    const Bytes ScreenBefore = S.Snapshot();

    const EFI_STATUS Status = Gop->Blt(Gop, reinterpret_cast<Pixel *>(Buffer.data()),
                                       static_cast<EFI_GRAPHICS_OUTPUT_BLT_OPERATION>(C.Operation), C.SourceX,
                                       C.SourceY, C.DestinationX, C.DestinationY, C.Width, C.Height, C.Delta);
    FUZZ_CHECK(Sim.Boot().CurrentTpl() == TPL_APPLICATION, "task priority left raised");
    if (Stale) {
      FUZZ_CHECK(EFI_ERROR(Status), "Blt drew through the buffers of a mode whose switch failed");
    } else if (Accept) {
      FUZZ_CHECK(Status == EFI_SUCCESS, "op %u (%zu,%zu)->(%zu,%zu) %zux%zu refused: 0x%llx", C.Operation,
                 static_cast<size_t>(C.SourceX), static_cast<size_t>(C.SourceY),
                 static_cast<size_t>(C.DestinationX), static_cast<size_t>(C.DestinationY),
                 static_cast<size_t>(C.Width), static_cast<size_t>(C.Height),
                 static_cast<unsigned long long>(Status));
    } else {
      FUZZ_CHECK(Status == EFI_INVALID_PARAMETER, "op %u with a bad rectangle gave 0x%llx", C.Operation,
                 static_cast<unsigned long long>(Status));
    }
    if (EFI_ERROR(Status)) {
      FUZZ_CHECK(Untouched(), "a refused call wrote the caller's buffer");
      FUZZ_CHECK(S.Snapshot() == ScreenBefore, "a refused call changed the screen");
    } else if (C.Operation != EfiBltVideoToBltBuffer) {
      FUZZ_CHECK(Untouched(), "op %u wrote the caller's buffer", C.Operation);
    }
    S.CheckConsistent();
  }
}

}  // namespace

void fuzz::RunOne(Input &In) {
  if (In.Byte() % 4 == 3) {
    PlanarScreen S(In);
    Drive(In, S, nullptr);
  } else {
    LinearScreen S(In);
    Drive(In, S, &S);
  }
}
