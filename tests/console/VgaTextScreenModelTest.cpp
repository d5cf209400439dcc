// The text-mode VGA model itself: the behaviour of the adapter and its BIOS that the
// console tests rely on, checked without the driver.
#include <gtest/gtest.h>

#include "LegacyBios.h"
#include "Platform.h"
#include "VgaPlanes.h"
#include "VgaTextScreen.h"

namespace {

using sim::VgaTextScreen;

class VgaTextScreenModelTest : public sim::PlatformTest {
 protected:
  void SetUp() override {
    Registers.Attach(Sim);
    Screen.AnswerVideoBios(Bios.Video(), Registers);
  }
  void Int10(UINT16 Ax, UINT8 Bl = 0) {
    EFI_IA32_REGISTER_SET Regs = {};
    Regs.X.AX = Ax;
    Regs.H.BL = Bl;
    ASSERT_TRUE(Bios.Video().Serve(Regs)) << std::hex << "AX " << Ax << " not answered";
  }
  sim::LegacyBios Bios;
  sim::VgaPlanes Registers;
  VgaTextScreen Screen{Sim};
};

TEST_F(VgaTextScreenModelTest, ModeSetClearsUnlessBit7AndFontLoadsFixTheRows) {
  Screen.Put(1, 1, 0x1E41);
  Int10(0x0083);
  EXPECT_EQ(Screen.Cell(1, 1), 0x1E41) << "bit 7 keeps video memory";
  Int10(0x1112);
  EXPECT_EQ(Screen.Rows(), 50u);
  EXPECT_EQ(Screen.FontHeight(), 8);
  Int10(0x1114);
  EXPECT_EQ(Screen.Rows(), 25u);
  Int10(0x1112);
  Int10(0x0003);
  EXPECT_EQ(Screen.Rows(), 25u) << "mode 3 comes with the 8x16 font";
  EXPECT_EQ(Screen.Cell(1, 1), VgaTextScreen::PowerOnCell);
  EXPECT_EQ(Screen.CursorLocation(), 0);
  Int10(0x0012);
  EXPECT_FALSE(Screen.InTextMode());
}

// The BIOS mode set programs the graphics controller with the mode: Miscellaneous (index
// 6 behind 0x3CE/0x3CF) bit 0 clear in text mode 3 (0x0E: alphanumeric, chained
// odd/even, memory map 0xB8000), set in a graphics mode. A request the BIOS does not
// answer changes nothing; an adapter without the registers reads all ones.
TEST_F(VgaTextScreenModelTest, ModeSetProgramsMiscellaneousAndAnUnansweredOneLeavesIt) {
  auto &Ports = Sim.Ports();
  auto Miscellaneous = [&Ports] {
    Ports.Write(0x3CE, 1, 0x06);
    return Ports.Read(0x3CF, 1);
  };
  Int10(0x0012);
  EXPECT_EQ(Miscellaneous() & 0x01, 0x01u) << "a graphics mode";
  Int10(0x0083);
  EXPECT_EQ(Miscellaneous(), 0x0Eu);
  EXPECT_EQ(Registers.Sequencer(sim::VgaPlanes::MapMask), 0x03);
  Int10(0x0012);
  const UINT32 Graphics = Miscellaneous();
  ASSERT_EQ(Graphics & 0x01, 0x01u);

  Bios.Video().ClearHandler(0x00);
  EFI_IA32_REGISTER_SET Regs = {};
  Regs.X.AX = 0x0083;
  EXPECT_FALSE(Bios.Video().Serve(Regs));
  EXPECT_EQ(Miscellaneous(), Graphics) << "a mode set nobody answered";

  Ports.Release(&Registers);
  EXPECT_EQ(Miscellaneous(), 0xFFu) << "nothing decodes the ports";
}

TEST_F(VgaTextScreenModelTest, FontInformationReportsTheCellHeightAndTheRows) {
  const struct {
    UINT16 FontLoad;
    UINT16 Height;
    UINT8 LastRow;
  } Cases[] = {{0x1112, 8, 49}, {0x1111, 14, 27}, {0x1114, 16, 24}};
  for (const auto &Case : Cases) {
    Int10(Case.FontLoad);
    EFI_IA32_REGISTER_SET Regs = {};
    Regs.X.AX = 0x1130;
    ASSERT_TRUE(Bios.Video().Serve(Regs));
    EXPECT_EQ(Regs.X.CX, Case.Height) << std::hex << "after AX " << Case.FontLoad;
    EXPECT_EQ(Regs.H.DL, Case.LastRow) << std::hex << "after AX " << Case.FontLoad;
  }
}

TEST_F(VgaTextScreenModelTest, CrtcIndexAndDataPortsReachTheCursorRegisters) {
  auto &Ports = Sim.Ports();
  Ports.Write(0x3D4, 1, 0x0E);
  Ports.Write(0x3D5, 1, 0x07);
  Ports.Write(0x3D4, 2, 0xCF0F);  // OUT DX, AX: index 0x0F, data 0xCF
  EXPECT_EQ(Screen.CursorLocation(), 1999);
  EXPECT_EQ(Screen.CursorColumn(), 79u);
  EXPECT_EQ(Screen.CursorRow(), 24u);
  Ports.Write(0x3D4, 1, 0x0A);
  Ports.Write(0x3D5, 1, 0x20);
  EXPECT_FALSE(Screen.CursorEnabled());
  EXPECT_EQ(Ports.Read(0x3D5, 1), 0x20u);
  EXPECT_EQ(Ports.Read(0x3D4, 1), 0x0Au);
  EXPECT_EQ(Screen.CrtcWrites(), (std::vector<VgaTextScreen::CrtcWrite>{
                                     {0x0E, 0x07}, {0x0F, 0xCF}, {0x0A, 0x20}}));
}

TEST_F(VgaTextScreenModelTest, TextBufferCellsAndPictures) {
  auto &Memory = Sim.Memory();
  Memory.Write16(0xB8000, 0x0FC9);             // ╔ at (0, 0)
  Memory.Write32(0xB8000 + 2, 0x0FCD0FCD);     // ══
  Memory.Write16(0xB8000 + 160 + 4, 0x1E41);   // A at (2, 1)
  EXPECT_EQ(Screen.Text(), "╔══\n  A");
  EXPECT_EQ(Screen.Attributes({{0x07, ' '}, {0x0F, 'w'}, {0x1E, 'y'}}), "www\n  y");
  EXPECT_EQ(Memory.Read16(0xB8000 + 160 + 4), 0x1E41);
  EXPECT_TRUE(Screen.StrayAccesses().empty());
  EXPECT_EQ(Screen.CellWrites(), 3u);
}

TEST_F(VgaTextScreenModelTest, AccessesOutsideTheVisibleScreenAreStray) {
  auto &Memory = Sim.Memory();
  const EFI_PHYSICAL_ADDRESS End25 = 0xB8000 + 80 * 25 * 2;
  Memory.Write16(End25 - 2, 0x0741);  // last cell: fine
  EXPECT_TRUE(Screen.StrayAccesses().empty());
  Memory.Write16(End25, 0x0742);      // first cell of row 25: beyond an 80x25 screen
  Memory.Write32(End25 - 2, 0);       // straddles the end
  Memory.Write16(0xB0000, 0);         // monochrome text area
  ASSERT_EQ(Screen.StrayAccesses().size(), 3u);
  EXPECT_EQ(Screen.StrayAccesses()[0].Address, End25);
  // In 80x50 the same cell is on screen.
  Int10(0x1112);
  Memory.Write16(End25, 0x0742);
  EXPECT_EQ(Screen.StrayAccesses().size(), 3u);
}

}  // namespace
