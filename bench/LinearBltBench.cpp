// Full-screen linear Blt at 1024x768, 32 and 24 bits per pixel, against the simulator's
// boot services and VBE BIOS model, beside plain memset/memcpy of the same frame-buffer
// bytes as the floor. The ns_per_px column is nanoseconds per pixel (the library marks
// inverted rates with an "s"); at the end, each operation's ratio to its floor.
#include <benchmark/benchmark.h>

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
  explicit Rig(UINT8 BitsPerPixel) {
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

void LinearBltOp(benchmark::State &State, EFI_GRAPHICS_OUTPUT_BLT_OPERATION Op, UINT8 Bpp) {
  Rig R(Bpp);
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
        if (It != R.counters.end()) NsPerPixel[R.benchmark_name()] = It->second.value;
      }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nRatio to the floor (ns per pixel of the Blt / ns per pixel of the plain operation):\n");
    for (const char *Bpp : {"32bpp", "24bpp"}) {
      const double SetFloor = Find(std::string("Memset/") + Bpp);
      const double CopyFloor = Find(std::string("Memcpy/") + Bpp);
      for (const char *Op : {"Fill", "VideoToBltBuffer", "BufferToVideo", "VideoToVideo"}) {
        const double Blt = Find(std::string("LinearBltOp/") + Op + "_" + Bpp);
        const double Floor = std::strcmp(Op, "Fill") == 0 ? SetFloor : CopyFloor;
        if (Blt > 0 && Floor > 0)
          std::printf("  %-18s %s  %8.2f ns/px  floor %6.3f ns/px  ratio %7.1f\n", Op, Bpp, Blt, Floor, Blt / Floor);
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
