// The planar fallback's mode table: what SetupVgaFallbackMode leaves in the graphics
// output protocol, the one BIOS mode switch it makes, and how it gives up.
#include <gtest/gtest.h>

#include <cstring>

#include "PlanarFixture.h"

namespace planar {
namespace {

class VgaFallbackModeTest : public PlanarPlatformTest {
 protected:
  void TearDown() override {
    FreeVideoDevice(Device);
    PlanarPlatformTest::TearDown();
  }
  VideoDevice *Device = nullptr;
};

TEST_F(VgaFallbackModeTest, PublishesOne640x480ModeInSixteenColours) {
  Device = NewDevice();
  ASSERT_EQ(SetupVgaFallbackMode(Device), EFI_SUCCESS);

  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = &Device->GraphicsOutput;
  EXPECT_EQ(Gop->QueryMode, &GraphicsQueryMode);
  EXPECT_EQ(Gop->SetMode, &GraphicsSetMode);
  EXPECT_EQ(Gop->Blt, &PlanarBlt);
  ASSERT_NE(Gop->Mode, nullptr);
  ASSERT_NE(Gop->Mode->Info, nullptr);
  EXPECT_EQ(Gop->Mode->MaxMode, 1u);
  EXPECT_EQ(Gop->Mode->Mode, 0u);
  EXPECT_EQ(Gop->Mode->FrameBufferBase, 0xA0000u);
  EXPECT_EQ(Gop->Mode->FrameBufferSize, 0u);
  EXPECT_EQ(Gop->Mode->SizeOfInfo, 36u);
  EXPECT_FALSE(Device->ModeNotSet);

  UINTN Size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = nullptr;
  ASSERT_EQ(Gop->QueryMode(Gop, 0, &Size, &Info), EFI_SUCCESS);
  EXPECT_EQ(Size, 36u);
  for (const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Record : {Info, Gop->Mode->Info}) {
    const char *Which = Record == Info ? "QueryMode(0)" : "Mode.Info";
    EXPECT_EQ(Record->Version, 0u) << Which;
    EXPECT_EQ(Record->HorizontalResolution, 640u) << Which;
    EXPECT_EQ(Record->VerticalResolution, 480u) << Which;
    EXPECT_EQ(Record->PixelFormat, PixelBltOnly) << Which;
    EXPECT_EQ(Record->PixelsPerScanLine, 1280u) << Which;
    EXPECT_EQ(Record->PixelInformation.RedMask | Record->PixelInformation.GreenMask |
                  Record->PixelInformation.BlueMask | Record->PixelInformation.ReservedMask,
              0u)
        << Which;
  }
  Sim.BootServicesTable()->FreePool(Info);

  const VideoModeEntry &Entry = Device->ModeTable[0];
  EXPECT_EQ(Entry.VbeModeNumber, 0x12);
  EXPECT_EQ(Entry.BytesPerScanLine, 640);
  EXPECT_EQ(Entry.RefreshRate, 60u);
  EXPECT_EQ(Entry.BitsPerPixel, 4u);

  // The per-mode buffers of the planar mode: a row of indices and four planes.
  const sim::PoolAllocation *Line = Sim.Boot().FindPool(Device->ScanLineBuffer);
  const sim::PoolAllocation *Shadow = Sim.Boot().FindPool(Device->PlanarShadow);
  ASSERT_NE(Line, nullptr);
  ASSERT_NE(Shadow, nullptr);
  EXPECT_EQ(Line->Size, 640u + ScanLineSlack);
  EXPECT_EQ(Shadow->Size, 153600u);
  EXPECT_EQ(Device->FrameBufferShadow, nullptr);
}

TEST_F(VgaFallbackModeTest, SwitchesTheAdapterWithAx0012ThenAsksForTheCurrentMode) {
  // Leftovers on the screen that the BIOS mode switch clears.
  Vga.SetPlaneByte(2, 100, 0x5A);
  Device = NewDevice();
  ASSERT_EQ(SetupVgaFallbackMode(Device), EFI_SUCCESS);

  ASSERT_EQ(Bios.Int86Calls().size(), 2u);
  for (UINTN I = 0; I < 2; ++I) {
    const auto &Call = Bios.Int86Calls()[I];
    EXPECT_EQ(Call.Interrupt, 0x10);
    EFI_IA32_REGISTER_SET Expected;
    memset(&Expected, 0, sizeof(Expected));
    Expected.X.AX = I == 0 ? 0x0012 : 0x0F00;
    EXPECT_EQ(memcmp(&Call.Before, &Expected, sizeof(Expected)), 0)
        << "INT 10h must carry AX " << std::hex << Expected.X.AX << " and every other register 0";
  }
  EXPECT_EQ(Vga.BiosMode(), 0x12);
  EXPECT_EQ(Vga.PlaneByte(2, 100), 0x00);
  // Setting the mode up programs no register of its own.
  EXPECT_EQ(Vga.Count().GraphicsRegisterWrites, 0u);
}

// A BIOS without mode 12h leaves the adapter as it was; only its answer to AH=0Fh tells.
TEST_F(VgaFallbackModeTest, SucceedsOnlyWhenTheBiosReportsMode12hCurrent) {
  struct {
    const char *Name;
    bool Answered;
    UINT8 Al;  // the BIOS's current mode
    EFI_STATUS Expected;
  } const Cases[] = {
      {"mode 12h", true, 0x12, EFI_SUCCESS},
      {"mode 12h with the no-clear flag", true, 0x92, EFI_SUCCESS},
      {"still mode 3", true, 0x03, EFI_DEVICE_ERROR},
      {"mode 13h", true, 0x13, EFI_DEVICE_ERROR},
      {"AH=0Fh unanswered", false, 0, EFI_DEVICE_ERROR},
  };
  for (const auto &Case : Cases) {
    if (Case.Answered)
      Bios.Video().SetHandler(0x0F, [&Case](EFI_IA32_REGISTER_SET &Regs) {
        Regs.H.AL = Case.Al;
        Regs.H.AH = 80;
        Regs.H.BH = 0;
      });
    else
      Bios.Video().SetHandler(0x0F, nullptr);
    Device = NewDevice();
    EXPECT_EQ(SetupVgaFallbackMode(Device), Case.Expected) << Case.Name;
    if (EFI_ERROR(Case.Expected)) {
      EXPECT_EQ(Device->GraphicsOutput.Mode, nullptr) << Case.Name << ": a Mode record kept";
      EXPECT_EQ(Device->ModeTable, nullptr) << Case.Name << ": a mode table kept";
    }
    FreeVideoDevice(Device);
    Device = nullptr;
  }
}

TEST_F(VgaFallbackModeTest, OffersNoSecondModeAndKeepsTheCurrentOne) {
  Device = NewDevice();
  ASSERT_EQ(SetupVgaFallbackMode(Device), EFI_SUCCESS);
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = &Device->GraphicsOutput;
  Bios.ClearLogs();
  Vga.SetPixelIndex(1, 1, 9);

  EXPECT_EQ(Gop->SetMode(Gop, 1), EFI_UNSUPPORTED);
  UINTN Size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = nullptr;
  EXPECT_EQ(Gop->QueryMode(Gop, 1, &Size, &Info), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Gop->SetMode(Gop, 0), EFI_SUCCESS);
  EXPECT_TRUE(Bios.Int86Calls().empty()) << "mode 0 is current: no mode switch";
  EXPECT_EQ(Vga.PixelIndex(1, 1), 9) << "the screen keeps its content";
}

// Each allocation of the setup in turn fails: the device is left without a table and
// without a Mode record, and everything still held is released with the device.
TEST_F(VgaFallbackModeTest, GivesUpCleanlyWhenAnAllocationFails) {
  struct Case {
    const char *Name;
    UINTN FailingAllocation;  // counted from the first allocation of the setup
  };
  const Case Cases[] = {
      {"Mode record", 1}, {"Info record", 2}, {"mode table", 3}, {"scan line buffer", 4},
      {"planar shadow", 5},
  };
  for (const Case &C : Cases) {
    Device = NewDevice();
    Bios.ClearLogs();
    Sim.Boot().FailCall(sim::Service::AllocatePool, C.FailingAllocation, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(SetupVgaFallbackMode(Device), EFI_OUT_OF_RESOURCES) << C.Name;
    EXPECT_EQ(Device->GraphicsOutput.Mode, nullptr) << C.Name;
    EXPECT_EQ(Device->ModeTable, nullptr) << C.Name;
    EXPECT_TRUE(Device->ModeNotSet) << C.Name;
    // Every allocation comes before the mode switch: the adapter is left alone.
    EXPECT_TRUE(Bios.Int86Calls().empty()) << C.Name;
    Sim.Boot().ClearFailures();
    FreeVideoDevice(Device);
    Device = nullptr;
    EXPECT_TRUE(Sim.Boot().LivePool().empty()) << C.Name << ": pool left after teardown";
  }
}

}  // namespace
}  // namespace planar
