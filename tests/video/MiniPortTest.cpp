// The VGA mini port that the video driver publishes on a controller without graphics:
// its values, and the video BIOS requests behind its SetMode.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "LegacyBios.h"
#include "PciController.h"
#include "Platform.h"
#include "VgaPlanes.h"
#include "VgaTextScreen.h"
#include "VideoDriver.h"

namespace {

// A display controller of class 03/80 (not VGA-compatible) whose BIOS has no VBE: the
// video driver gives it the mini port.
class MiniPortTest : public sim::PlatformTest {
 protected:
  void SetUp() override {
    Registers.Attach(Sim);
    Screen.AnswerVideoBios(Bios.Video(), Registers);
    ASSERT_EQ(Bios.Install(Sim.BootServicesTable()), EFI_SUCCESS);
    Adapter.SetClassCode(0x03, 0x80);
    Controller = Adapter.Install(Sim);
    gServiceGlobals = {};
    ASSERT_EQ(VideoDriverEntry(Sim.CreateImageHandle(), Sim.SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(VideoDriverBinding.Start(&VideoDriverBinding, Controller, nullptr), EFI_SUCCESS);
    MiniPort = static_cast<EFI_VGA_MINI_PORT_PROTOCOL *>(
        Sim.Handles().Interface(Controller, gEfiVgaMiniPortProtocolGuid));
    ASSERT_NE(MiniPort, nullptr);
    Bios.ClearLogs();
  }
  void TearDown() override {
    EXPECT_EQ(Sim.Disconnect(Controller), EFI_SUCCESS);
    sim::PlatformTest::TearDown();
  }

  sim::LegacyBios Bios;
  sim::VgaPlanes Registers;  // the graphics controller beside the text screen
  sim::VgaTextScreen Screen{Sim};
  sim::PciController Adapter;
  EFI_HANDLE Controller = nullptr;
  EFI_VGA_MINI_PORT_PROTOCOL *MiniPort = nullptr;
};

TEST_F(MiniPortTest, ControllerCarriesTheMiniPortWithTheTextBufferAndCrtcPorts) {
  EXPECT_EQ(MiniPort->SetMode, &MiniPortSetMode);
  EXPECT_EQ(MiniPort->VgaMemoryOffset, 0xB8000u);
  EXPECT_EQ(MiniPort->CrtcAddressRegisterOffset, 0x3D4u);
  EXPECT_EQ(MiniPort->CrtcDataRegisterOffset, 0x3D5u);
  EXPECT_EQ(MiniPort->VgaMemoryBar, 0xFF);
  EXPECT_EQ(MiniPort->CrtcAddressRegisterBar, 0xFF);
  EXPECT_EQ(MiniPort->CrtcDataRegisterBar, 0xFF);
  EXPECT_EQ(MiniPort->MaxMode, 2);
  EXPECT_FALSE(Sim.Handles().HasProtocol(Controller, gEfiGraphicsOutputProtocolGuid));
  EXPECT_TRUE(Sim.Handles().ChildrenOf(Controller, nullptr).empty());
}

struct SetModeCase {
  const char *Name;
  UINTN ModeNumber;
  EFI_STATUS Expected;
  std::vector<UINT16> Ax;  // the INT 10h requests, in order
  UINTN RowsAfter;         // the adapter's text rows afterwards
  UINT16 IgnoredAx = 0;    // a request the BIOS takes and does nothing with
};

class MiniPortSetModeTest : public MiniPortTest,
                            public ::testing::WithParamInterface<SetModeCase> {};

TEST_P(MiniPortSetModeTest, IssuesTheModesBiosRequests) {
  const SetModeCase &Case = GetParam();
  // Something on screen that a text-mode switch must keep.
  Screen.Put(3, 2, 0x1F41);
  if (Case.IgnoredAx != 0) Bios.Video().SetAxHandler(Case.IgnoredAx, [](EFI_IA32_REGISTER_SET &) {});

  EXPECT_EQ(MiniPort->SetMode(MiniPort, Case.ModeNumber), Case.Expected) << Case.Name;

  EXPECT_EQ(Bios.AxSequence(), Case.Ax) << Case.Name;
  for (const auto &Call : Bios.Int86Calls()) {
    EXPECT_EQ(Call.Interrupt, 0x10) << Case.Name;
    if (Call.Before.X.AX >> 8 == 0x11) EXPECT_EQ(Call.Before.H.BL, 0) << Case.Name << ": font block";
  }
  EXPECT_EQ(Screen.Rows(), Case.RowsAfter) << Case.Name;
  EXPECT_EQ(Screen.Cell(3, 2), 0x1F41) << Case.Name << ": video memory was not kept";
}

INSTANTIATE_TEST_SUITE_P(
    Modes, MiniPortSetModeTest,
    ::testing::Values(
        SetModeCase{"Mode0_80x25", 0, EFI_SUCCESS, {0x0083, 0x1114}, 25},
        // The rows confirmed through the font information (DL the rows minus one).
        SetModeCase{"Mode1_80x50", 1, EFI_SUCCESS, {0x0083, 0x1112, 0x1130}, 50},
        // A BIOS without the 8x8 font keeps 25 rows: refused, back to the 8x16 font.
        SetModeCase{"Mode1_8x8FontIgnored", 1, EFI_DEVICE_ERROR, {0x0083, 0x1112, 0x1130, 0x1114},
                    25, 0x1112},
        // Nor are 50 rows taken on trust from a BIOS that does not report them.
        SetModeCase{"Mode1_RowsNotReported", 1, EFI_DEVICE_ERROR,
                    {0x0083, 0x1112, 0x1130, 0x1114}, 25, 0x1130},
        SetModeCase{"Mode2_NotBelowMaxMode", 2, EFI_UNSUPPORTED, {}, 25},
        SetModeCase{"LargestNumber", ~static_cast<UINTN>(0), EFI_UNSUPPORTED, {}, 25}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST_F(MiniPortTest, ModesBelowMaxModeBeyondTheTwoTextModesAreRefused) {
  // A mini port announcing more modes than exist still offers only 0 and 1.
  const UINT8 Original = MiniPort->MaxMode;
  MiniPort->MaxMode = 5;
  EXPECT_EQ(MiniPort->SetMode(MiniPort, 2), EFI_UNSUPPORTED);
  EXPECT_EQ(MiniPort->SetMode(MiniPort, 4), EFI_UNSUPPORTED);
  MiniPort->MaxMode = Original;
  EXPECT_TRUE(Bios.Int86Calls().empty());
}

TEST_F(MiniPortTest, NullThisIsAnInvalidParameter) {
  EXPECT_EQ(MiniPortSetMode(nullptr, 0), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Bios.Int86Calls().empty());
}

TEST_F(MiniPortTest, BiosRequestsOtherThanAhAlBlAreZero) {
  ASSERT_EQ(MiniPort->SetMode(MiniPort, 1), EFI_SUCCESS);
  // The font information request's BH, which names the table it points at, is 0.
  ASSERT_EQ(Bios.Int86Calls().size(), 3u);
  for (const auto &Call : Bios.Int86Calls()) {
    EFI_IA32_REGISTER_SET Expected = {};
    Expected.X.AX = Call.Before.X.AX;
    Expected.H.BL = Call.Before.H.BL;
    EXPECT_EQ(std::memcmp(&Call.Before, &Expected, sizeof(Expected)), 0)
        << "request AX 0x" << std::hex << Call.Before.X.AX << " carries other registers";
  }
}

}  // namespace
