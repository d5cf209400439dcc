// Full-screen linear Blt at 1024x768, 32 and 24 bits per pixel, against the simulator's
// boot services and VBE BIOS model, beside plain memset/memcpy of the same frame-buffer
// bytes as the floor and, where pixman is there, the same operations through pixman on
// the same buffers. The ns_per_px column is nanoseconds per pixel (the library marks
// inverted rates with an "s"); at the end, each operation's ratio to its floor, taken
// from the fastest repetition (--benchmark_repetitions=N) of each.
#include <benchmark/benchmark.h>
#ifdef HAVE_PIXMAN
#include <pixman.h>
#endif

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "LegacyBios.h"
#include "Platform.h"
#include "VbeBios.h"
#include "VideoDevice.h"

namespace {

constexpr UINT32 Width = 1024;
constexpr UINT32 Height = 768;
constexpr double Pixels = double(Width) * Height;

// One simulated platform with the driver's device discovered and its mode set.
class Rig {
 public:
  // ByteShuffle: as the driver reads it from CPUID, or off, as on a processor without SSSE3.
  explicit Rig(UINT8 BitsPerPixel, bool ByteShuffle = true) {
    gServiceGlobals = {};
    InitializeServiceGlobals(Sim.CreateImageHandle(), Sim.SystemTable());
    Vbe.Modes = {sim::DirectColourMode(BitsPerPixel == 32 ? 0x144 : 0x118, Width, Height, BitsPerPixel)};
    // A 1024x768 default size is taken without EDID.
    VOID *Record = nullptr;
    Sim.Boot().AllocatePool(EfiBootServicesData, sizeof(VideoDevice), &Record);
    std::memset(Record, 0, sizeof(VideoDevice));
    Device = static_cast<VideoDevice *>(Record);
    Device->ModeNotSet = TRUE;
    Device->GraphicsReady = TRUE;
    ReadProcessorFeatures();
    gProcessorFeatures.Ssse3 = ByteShuffle && gProcessorFeatures.Ssse3;
    Device->LegacyBios = Bios.Protocol();
    Ready = DiscoverVbeModes(Device) == EFI_SUCCESS;
    Buffer.assign(Width * Height, EFI_GRAPHICS_OUTPUT_BLT_PIXEL{0x12, 0x34, 0x56, 0});
  }
  ~Rig() {
    FreeVideoDevice(Device);
    gServiceGlobals = {};
  }

  EFI_STATUS Blt(EFI_GRAPHICS_OUTPUT_BLT_OPERATION Op) {
    EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = &Device->GraphicsOutput;
    // The screen copy moves everything but the last row one row down.
    if (Op == EfiBltVideoToVideo) return Gop->Blt(Gop, nullptr, Op, 0, 0, 0, 1, Width, Height - 1, 0);
    return Gop->Blt(Gop, Buffer.data(), Op, 0, 0, 0, 0, Width, Height, 0);
  }
  UINTN ScreenBytes() const { return UINTN(Device->ModeTable[0].BytesPerScanLine) * Height; }
  UINTN Pitch() const { return Device->ModeTable[0].BytesPerScanLine; }
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Pixels() { return Buffer.data(); }
  UINT8 *FrameBuffer() { return Vbe.FrameBuffer(); }
  void ForgetTplHistory() { Sim.Boot().ClearTplHistory(); }

  bool Ready = false;

 private:
  sim::Platform Sim;
  sim::LegacyBios Bios;
  sim::VbeBios Vbe{Bios.Video()};
  VideoDevice *Device = nullptr;
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Buffer;
};

void PerPixel(benchmark::State &State, double PixelsPerIteration) {
  State.counters["ns_per_px"] =
      benchmark::Counter(PixelsPerIteration * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

void LinearBltOp(benchmark::State &State, EFI_GRAPHICS_OUTPUT_BLT_OPERATION Op, UINT8 Bpp,
                 bool ByteShuffle = true) {
  Rig R(Bpp, ByteShuffle);
  if (!R.Ready) {
    State.SkipWithError("discovery failed");
    return;
  }
  for (auto _ : State) {
    benchmark::DoNotOptimize(R.Blt(Op));
    benchmark::ClobberMemory();
    R.ForgetTplHistory();
  }
  PerPixel(State, Op == EfiBltVideoToVideo ? double(Width) * (Height - 1) : Pixels);
}

// The floor: the frame-buffer bytes of the mode written once (memset) or copied once
// from a system-memory buffer (memcpy).
void Memset(benchmark::State &State, UINT8 Bpp) {
  Rig R(Bpp);
  const UINTN Bytes = R.ScreenBytes();
  for (auto _ : State) {
    std::memset(R.FrameBuffer(), 0x5A, Bytes);
    benchmark::ClobberMemory();
  }
  PerPixel(State, Pixels);
}

void Memcpy(benchmark::State &State, UINT8 Bpp) {
  Rig R(Bpp);
  const UINTN Bytes = R.ScreenBytes();
  std::vector<UINT8> Source(Bytes, 0x33);
  for (auto _ : State) {
    std::memcpy(R.FrameBuffer(), Source.data(), Bytes);
    benchmark::ClobberMemory();
  }
  PerPixel(State, Pixels);
}

#ifdef HAVE_PIXMAN
// The same operations as a program drawing with pixman would do them: one pass over the
// frame buffer, no shadow. pixman_fill and pixman_blt take 32 bits per pixel; 24 goes
// through images in the r8g8b8 format.
void PixmanOp(benchmark::State &State, EFI_GRAPHICS_OUTPUT_BLT_OPERATION Op, UINT8 Bpp) {
  Rig R(Bpp);
  auto *Screen = reinterpret_cast<uint32_t *>(R.FrameBuffer());
  auto *Caller = reinterpret_cast<uint32_t *>(R.Pixels());
  const int ScreenStride = int(R.Pitch() / 4), CallerStride = int(Width);
  pixman_image_t *ScreenImage = pixman_image_create_bits(Bpp == 32 ? PIXMAN_x8r8g8b8 : PIXMAN_r8g8b8, Width,
                                                         Height, Screen, int(R.Pitch()));
  pixman_image_t *CallerImage = pixman_image_create_bits(PIXMAN_x8r8g8b8, Width, Height, Caller, Width * 4);
  const pixman_color_t Colour = {0x5600, 0x3400, 0x1200, 0xFFFF};
  const pixman_rectangle16_t Whole = {0, 0, Width, Height};
  bool Ok = true;
  for (auto _ : State) {
    switch (Op) {
      case EfiBltVideoFill:
        Ok = Bpp == 32 ? pixman_fill(Screen, ScreenStride, 32, 0, 0, Width, Height, 0x563412)
                       : pixman_image_fill_rectangles(PIXMAN_OP_SRC, ScreenImage, &Colour, 1, &Whole);
        break;
      case EfiBltVideoToBltBuffer:
        if (Bpp == 32)
          Ok = pixman_blt(Screen, Caller, ScreenStride, CallerStride, 32, 32, 0, 0, 0, 0, Width, Height);
        else
          pixman_image_composite32(PIXMAN_OP_SRC, ScreenImage, nullptr, CallerImage, 0, 0, 0, 0, 0, 0, Width, Height);
        break;
      case EfiBltBufferToVideo:
        if (Bpp == 32)
          Ok = pixman_blt(Caller, Screen, CallerStride, ScreenStride, 32, 32, 0, 0, 0, 0, Width, Height);
        else
          pixman_image_composite32(PIXMAN_OP_SRC, CallerImage, nullptr, ScreenImage, 0, 0, 0, 0, 0, 0, Width, Height);
        break;
      default:
        // Everything but the last row one row down, as the Blt does; the copy's order
        // within overlapping rows does not matter for its cost.
        if (Bpp == 32)
          Ok = pixman_blt(Screen, Screen, ScreenStride, ScreenStride, 32, 32, 0, 0, 0, 1, Width, Height - 1);
        else
          pixman_image_composite32(PIXMAN_OP_SRC, ScreenImage, nullptr, ScreenImage, 0, 0, 0, 0, 0, 1, Width,
                                   Height - 1);
        break;
    }
    benchmark::ClobberMemory();
  }
  pixman_image_unref(ScreenImage);
  pixman_image_unref(CallerImage);
  if (!Ok) State.SkipWithError("pixman refused the operation");
  PerPixel(State, Op == EfiBltVideoToVideo ? double(Width) * (Height - 1) : Pixels);
}
#define PIXMAN_CASES(Bpp)                                                                            \
  BENCHMARK_CAPTURE(PixmanOp, Fill_##Bpp##bpp, EfiBltVideoFill, Bpp)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(PixmanOp, VideoToBltBuffer_##Bpp##bpp, EfiBltVideoToBltBuffer, Bpp)              \
      ->Unit(benchmark::kMillisecond);                                                               \
  BENCHMARK_CAPTURE(PixmanOp, BufferToVideo_##Bpp##bpp, EfiBltBufferToVideo, Bpp)                    \
      ->Unit(benchmark::kMillisecond);                                                               \
  BENCHMARK_CAPTURE(PixmanOp, VideoToVideo_##Bpp##bpp, EfiBltVideoToVideo, Bpp)->Unit(benchmark::kMillisecond);
PIXMAN_CASES(32)
PIXMAN_CASES(24)
#endif

BENCHMARK_CAPTURE(Memset, 32bpp, 32)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Memcpy, 32bpp, 32)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LinearBltOp, Fill_32bpp, EfiBltVideoFill, 32)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LinearBltOp, VideoToBltBuffer_32bpp, EfiBltVideoToBltBuffer, 32)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LinearBltOp, BufferToVideo_32bpp, EfiBltBufferToVideo, 32)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LinearBltOp, VideoToVideo_32bpp, EfiBltVideoToVideo, 32)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Memset, 24bpp, 24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Memcpy, 24bpp, 24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LinearBltOp, Fill_24bpp, EfiBltVideoFill, 24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LinearBltOp, VideoToBltBuffer_24bpp, EfiBltVideoToBltBuffer, 24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LinearBltOp, BufferToVideo_24bpp, EfiBltBufferToVideo, 24)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LinearBltOp, VideoToVideo_24bpp, EfiBltVideoToVideo, 24)->Unit(benchmark::kMillisecond);
// What a processor without SSSE3 gets: 24-bit rows in the SSE2 form.
BENCHMARK_CAPTURE(LinearBltOp, VideoToBltBuffer_24bpp_without_ssse3, EfiBltVideoToBltBuffer, 24, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(LinearBltOp, BufferToVideo_24bpp_without_ssse3, EfiBltBufferToVideo, 24, false)
    ->Unit(benchmark::kMillisecond);

// Console output as usual, then each operation against its floor: the fill against
// memset, the copies against memcpy.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run> &Runs) override {
    ConsoleReporter::ReportRuns(Runs);
    for (const Run &R : Runs)
      if (R.run_type == Run::RT_Iteration && !R.error_occurred) {
        auto It = R.counters.find("ns_per_px");
        if (It == R.counters.end()) continue;
        // Other builds and runs share the machine: the fastest repetition is the one
        // least disturbed.
        auto [Slot, New] = NsPerPixel.emplace(R.benchmark_name(), It->second.value);
        if (!New && It->second.value < Slot->second) Slot->second = It->second.value;
      }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nRatio to the floor (ns per pixel of the operation / ns per pixel of the plain memset or\n"
                "memcpy of the screen's bytes; the Blt writes shadow and frame buffer, pixman the frame buffer):\n");
    for (const char *Bpp : {"32bpp", "24bpp"}) {
      const double SetFloor = Find(std::string("Memset/") + Bpp);
      const double CopyFloor = Find(std::string("Memcpy/") + Bpp);
      for (const char *Op : {"Fill", "VideoToBltBuffer", "BufferToVideo", "VideoToVideo"}) {
        const double Floor = std::strcmp(Op, "Fill") == 0 ? SetFloor : CopyFloor;
        // Each row: its label, the benchmark's name before the operation and after it.
        struct Row {
          const char *Label, *Family, *Suffix;
        };
        for (const Row &R : {Row{"Blt", "LinearBltOp/", ""}, Row{"pixman", "PixmanOp/", ""},
                             Row{"Blt, no SSSE3", "LinearBltOp/", "_without_ssse3"}}) {
          const double Ns = Find(std::string(R.Family) + Op + "_" + Bpp + R.Suffix);
          if (Ns > 0 && Floor > 0)
            std::printf("  %-14s %-18s %s  %8.3f ns/px  floor %6.3f ns/px  ratio %6.2f\n", R.Label, Op, Bpp,
                        Ns, Floor, Ns / Floor);
        }
      }
    }
  }

 private:
  double Find(const std::string &Name) const {
    auto It = NsPerPixel.find(Name);
    return It == NsPerPixel.end() ? 0 : It->second;
  }
  std::map<std::string, double> NsPerPixel;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter Reporter;
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  benchmark::Shutdown();
  return 0;
}
