// A VGA-compatible adapter without VBE on a simulated platform, with the planar
// fallback built on a video device the way the binding builds it. Shared by the planar
// tests.
#pragma once
#include <string>
#include <vector>

#include "LegacyBios.h"
#include "PciController.h"
#include "Platform.h"
#include "VgaPlanes.h"
#include "VideoDevice.h"

namespace planar {

using Pixel = EFI_GRAPHICS_OUTPUT_BLT_PIXEL;

constexpr Pixel FromRgb(UINT32 Rgb) {
  return {static_cast<UINT8>(Rgb), static_cast<UINT8>(Rgb >> 8), static_cast<UINT8>(Rgb >> 16), 0};
}

// The colours the driver reports for the sixteen indices, written out here as the
// product's colour table promises them (not read from the driver).
constexpr UINT32 ExpectedPalette[16] = {
    0x000000, 0x000098, 0x009800, 0x009898, 0x980000, 0x980098, 0x989800, 0x989898,
    0x101010, 0x1010FF, 0x10FF10, 0x10FFFF, 0xFF1010, 0xFF10F0, 0xFFFF10, 0xFFFFFF,
};

// A pixel that maps to the given index (the palette colour of that index does).
constexpr Pixel PixelOfIndex(UINT8 Index) { return FromRgb(ExpectedPalette[Index & 15]); }

// A pixel as one number, 0xXXRRGGBB, for comparisons and messages.
constexpr UINT32 Packed(const Pixel &P) {
  return static_cast<UINT32>(P.Blue) | (static_cast<UINT32>(P.Green) << 8) |
         (static_cast<UINT32>(P.Red) << 16) | (static_cast<UINT32>(P.Reserved) << 24);
}

inline std::string Describe(const Pixel &P) {
  char Text[48];
  snprintf(Text, sizeof(Text), "(R %02X G %02X B %02X X %02X)", P.Red, P.Green, P.Blue, P.Reserved);
  return Text;
}

// The VGA hardware, also noting the lowest and highest task priority level at which
// the adapter's registers or memory were touched since the last reset.
class TplWatchingVga : public sim::VgaPlanes {
 public:
  EFI_TPL LowestTpl = ~EFI_TPL{0};
  EFI_TPL HighestTpl = 0;
  void ResetTplWatch() {
    LowestTpl = ~EFI_TPL{0};
    HighestTpl = 0;
  }
  UINT64 MemoryRead(EFI_PHYSICAL_ADDRESS Address, UINT8 Width) override {
    Note();
    return VgaPlanes::MemoryRead(Address, Width);
  }
  void MemoryWrite(EFI_PHYSICAL_ADDRESS Address, UINT8 Width, UINT64 Value) override {
    Note();
    VgaPlanes::MemoryWrite(Address, Width, Value);
  }
  void PortWrite(UINT16 Port, UINT8 Width, UINT32 Value) override {
    Note();
    VgaPlanes::PortWrite(Port, Width, Value);
  }

 private:
  void Note() {
    const EFI_TPL Tpl = sim::Platform::Current().Boot().CurrentTpl();
    if (Tpl < LowestTpl) LowestTpl = Tpl;
    if (Tpl > HighestTpl) HighestTpl = Tpl;
  }
};

// The platform, the controller and its VGA hardware; the device is not built yet.
class PlanarPlatformTest : public sim::PlatformTest {
 protected:
  void SetUp() override {
    // Every test has a new platform: the driver's service globals must follow it.
    gServiceGlobals = ServiceGlobals{};
    InitializeServiceGlobals(Sim.CreateImageHandle(), Sim.SystemTable());
    Pci.SetClassCode(0x03, 0x00, 0x00);
    Pci.Install(Sim);
    Vga.Attach(Sim);
    Vga.AnswerModeSet(Bios.Video());
    ASSERT_EQ(Bios.Install(Sim.BootServicesTable()), EFI_SUCCESS);
  }

  // A zero-filled record from pool, with the fields the binding sets before it tries
  // the table builders.
  VideoDevice *NewDevice() {
    VOID *Memory = nullptr;
    EXPECT_EQ(Sim.BootServicesTable()->AllocatePool(EfiBootServicesData, sizeof(VideoDevice), &Memory),
              EFI_SUCCESS);
    auto *Device = static_cast<VideoDevice *>(Memory);
    memset(Device, 0, sizeof(*Device));
    Device->Signature = VideoDeviceSignature;
    Device->PciIo = Pci.Protocol();
    Device->LegacyBios = Bios.Protocol();
    Device->IsVgaClass = TRUE;
    Device->GraphicsReady = TRUE;
    Device->ModeNotSet = TRUE;
    return Device;
  }

  // Fills the screen with a pattern of all sixteen indices that differs in every
  // neighbouring pixel, directly in the planes.
  void PaintPattern() {
    for (UINTN Y = 0; Y < sim::VgaPlanes::ScreenHeight; ++Y)
      for (UINTN X = 0; X < sim::VgaPlanes::ScreenWidth; ++X)
        Vga.SetPixelIndex(X, Y, static_cast<UINT8>((X * 7 + Y * 3 + (X / 8) * 5) & 15));
  }

  // Puts a saved screen (640 x 480 indices) back into the planes.
  void PaintScreen(const std::vector<UINT8> &Indices) {
    for (UINTN Y = 0; Y < sim::VgaPlanes::ScreenHeight; ++Y)
      for (UINTN X = 0; X < sim::VgaPlanes::ScreenWidth; ++X)
        Vga.SetPixelIndex(X, Y, Indices[Y * sim::VgaPlanes::ScreenWidth + X]);
  }

  // "" when the screen equals Expected (640 x 480 indices), else the first difference.
  std::string ScreenDifference(const std::vector<UINT8> &Expected) const {
    const std::vector<UINT8> Actual = Vga.ScreenIndices();
    for (UINTN I = 0; I < Actual.size(); ++I) {
      if (Actual[I] != Expected[I]) {
        return "pixel (" + std::to_string(I % sim::VgaPlanes::ScreenWidth) + ", " +
               std::to_string(I / sim::VgaPlanes::ScreenWidth) + ") is " +
               std::to_string(Actual[I]) + ", expected " + std::to_string(Expected[I]);
      }
    }
    return "";
  }

  sim::PciController Pci;
  sim::LegacyBios Bios;
  TplWatchingVga Vga;
};

// The fallback built and its mode set; counters and logs start empty.
class PlanarDeviceTest : public PlanarPlatformTest {
 protected:
  void SetUp() override {
    PlanarPlatformTest::SetUp();
    Device = NewDevice();
    ASSERT_EQ(SetupVgaFallbackMode(Device), EFI_SUCCESS);
    Gop = &Device->GraphicsOutput;
    ResetObservations();
  }
  void TearDown() override {
    FreeVideoDevice(Device);
    PlanarPlatformTest::TearDown();
  }

  void ResetObservations() {
    Vga.ResetCounters();
    Vga.ResetTplWatch();
    Pci.ClearCalls();
    Bios.ClearLogs();
    Sim.Boot().ClearTplHistory();
  }

  EFI_STATUS Blt(Pixel *Buffer, EFI_GRAPHICS_OUTPUT_BLT_OPERATION Operation, UINTN SourceX,
                 UINTN SourceY, UINTN DestinationX, UINTN DestinationY, UINTN Width,
                 UINTN Height, UINTN Delta = 0) {
    return Gop->Blt(Gop, Buffer, Operation, SourceX, SourceY, DestinationX, DestinationY, Width,
                    Height, Delta);
  }

  VideoDevice *Device = nullptr;
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = nullptr;
};

}  // namespace planar
