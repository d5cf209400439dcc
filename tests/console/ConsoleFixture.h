// A platform with one display adapter whose video BIOS offers only the text services:
// the video driver finds no graphics mode and publishes the VGA mini port, and the text
// console binds to it. The adapter's class (display, other) is not VGA-compatible, so no
// planar fallback is tried.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ConsoleDriver.h"
#include "LegacyBios.h"
#include "PciController.h"
#include "Platform.h"
#include "TextConsole.h"
#include "VgaPlanes.h"
#include "VgaTextScreen.h"
#include "VideoDriver.h"

namespace console_test {

inline constexpr UINT8 WhiteOnBlack = 0x0F;
inline constexpr UINT16 BlankWhite = 0x0F20;

// A picture from the rows that hold something: {row, text}, as VgaTextScreen::Text()
// shows it.
inline std::string Picture(const std::vector<std::pair<UINTN, std::string>> &Rows) {
  std::vector<std::string> Lines;
  for (const auto &[Row, Text] : Rows) {
    if (Lines.size() <= Row) Lines.resize(Row + 1);
    Lines[Row] = Text;
  }
  std::string Out;
  for (UINTN I = 0; I < Lines.size(); ++I) Out += (I == 0 ? "" : "\n") + Lines[I];
  return Out;
}

class ConsoleFixture : public sim::PlatformTest {
 protected:
  void SetUp() override {
    Registers.Attach(Sim);
    Screen.AnswerVideoBios(Bios.Video(), Registers);
    ASSERT_EQ(Bios.Install(Sim.BootServicesTable()), EFI_SUCCESS);
    Adapter.SetClassCode(0x03, 0x80);
    Controller = Adapter.Install(Sim);
    // Each test loads the image afresh.
    gServiceGlobals = {};
    Image = Sim.CreateImageHandle();
    ASSERT_EQ(VideoDriverEntry(Image, Sim.SystemTable()), EFI_SUCCESS);
  }

  void TearDown() override {
    // Whatever a test left bound is taken down the way the firmware does it.
    if (DisconnectAtTearDown) EXPECT_EQ(Sim.Disconnect(Controller), EFI_SUCCESS);
    EXPECT_TRUE(Screen.StrayAccesses().empty())
        << Screen.StrayAccesses().size() << " accesses outside the visible text screen, first "
        << Screen.StrayAccesses().front();
    sim::PlatformTest::TearDown();
  }

  // The video driver alone, as the dispatcher would run it: the controller ends up with
  // the mini port and nothing else of this image.
  void StartVideoOnly() {
    ASSERT_EQ(VideoDriverBinding.Supported(&VideoDriverBinding, Controller, nullptr), EFI_SUCCESS);
    ASSERT_EQ(VideoDriverBinding.Start(&VideoDriverBinding, Controller, nullptr), EFI_SUCCESS);
    ASSERT_TRUE(Sim.Handles().HasProtocol(Controller, gEfiVgaMiniPortProtocolGuid));
  }

  EFI_STATUS StartConsole() {
    return ConsoleDriverBinding.Start(&ConsoleDriverBinding, Controller, nullptr);
  }

  // Both drivers through the dispatcher; the console ends up on the controller.
  void ConnectAll() {
    ASSERT_EQ(Sim.Connect(Controller), EFI_SUCCESS);
    ASSERT_NE(TextOut(), nullptr) << "the console did not start";
  }

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *TextOut() {
    return static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(
        Sim.Handles().Interface(Controller, gEfiSimpleTextOutProtocolGuid));
  }
  EFI_VGA_MINI_PORT_PROTOCOL *MiniPort() {
    return static_cast<EFI_VGA_MINI_PORT_PROTOCOL *>(
        Sim.Handles().Interface(Controller, gEfiVgaMiniPortProtocolGuid));
  }
  EFI_HANDLE ConsoleAgent() const { return ConsoleDriverBinding.DriverBindingHandle; }

  // The opens this image's console driver holds on a protocol of the controller.
  std::vector<sim::OpenRecord> ConsoleOpens(const EFI_GUID &Protocol) {
    std::vector<sim::OpenRecord> Mine;
    for (const sim::OpenRecord &O : Sim.Handles().Opens(Controller, Protocol))
      if (O.AgentHandle == ConsoleAgent()) Mine.push_back(O);
    return Mine;
  }
  bool ConsoleHoldsMiniPortByDriver() {
    for (const sim::OpenRecord &O : ConsoleOpens(gEfiVgaMiniPortProtocolGuid))
      if (O.Attributes == EFI_OPEN_PROTOCOL_BY_DRIVER) return true;
    return false;
  }

  // Every cell of the visible screen equals Cell.
  ::testing::AssertionResult ScreenIsAll(UINT16 Cell) const {
    for (UINTN Row = 0; Row < Screen.Rows(); ++Row)
      for (UINTN Column = 0; Column < Screen.Columns(); ++Column)
        if (Screen.Cell(Column, Row) != Cell)
          return ::testing::AssertionFailure()
                 << "cell (" << Column << ", " << Row << ") is 0x" << std::hex
                 << Screen.Cell(Column, Row) << ", not 0x" << Cell;
    return ::testing::AssertionSuccess();
  }

  sim::LegacyBios Bios;
  sim::VgaPlanes Registers;  // the graphics controller beside the text screen
  sim::VgaTextScreen Screen{Sim};
  sim::PciController Adapter;
  EFI_HANDLE Controller = nullptr;
  EFI_HANDLE Image = nullptr;
  bool DisconnectAtTearDown = true;
};

}  // namespace console_test
