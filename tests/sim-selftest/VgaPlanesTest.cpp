// The VGA planar model against the register-level behaviour of the VGA: latches,
// write modes, logical functions, bit mask, map mask, read modes, port widths.
#include <gtest/gtest.h>

#include "LegacyBios.h"
#include "Platform.h"
#include "VgaPlanes.h"

namespace {

using sim::VgaPlanes;
constexpr EFI_PHYSICAL_ADDRESS Window = VgaPlanes::WindowBase;

class VgaPlanesTest : public sim::PlatformTest {
 protected:
  void SetUp() override {
    Vga.Attach(Sim);
    Vga.SetMode12(true);
  }
  void Graphics(UINT8 Index, UINT8 Value) {
    Sim.Ports().Write(VgaPlanes::GraphicsIndexPort, 2, static_cast<UINT32>(Index | (Value << 8)));
  }
  void MapMask(UINT8 Value) {
    Sim.Ports().Write(VgaPlanes::SequencerIndexPort, 1, VgaPlanes::MapMask);
    Sim.Ports().Write(VgaPlanes::SequencerDataPort, 1, Value);
  }
  void SetPlanes(UINTN Offset, UINT8 P0, UINT8 P1, UINT8 P2, UINT8 P3) {
    Vga.SetPlaneByte(0, Offset, P0);
    Vga.SetPlaneByte(1, Offset, P1);
    Vga.SetPlaneByte(2, Offset, P2);
    Vga.SetPlaneByte(3, Offset, P3);
  }
  std::vector<UINT8> PlanesAt(UINTN Offset) const {
    return {Vga.PlaneByte(0, Offset), Vga.PlaneByte(1, Offset), Vga.PlaneByte(2, Offset),
            Vga.PlaneByte(3, Offset)};
  }
  VgaPlanes Vga;
};

TEST_F(VgaPlanesTest, ReadLoadsAllLatchesAndReturnsTheSelectedPlane) {
  SetPlanes(5, 0x11, 0x22, 0x33, 0x44);
  for (UINT8 Plane = 0; Plane < 4; ++Plane) {
    Graphics(VgaPlanes::ReadMapSelect, Plane);
    EXPECT_EQ(Sim.Memory().Read8(Window + 5), 0x11 * (Plane + 1)) << "plane " << int(Plane);
  }
  for (UINT8 Plane = 0; Plane < 4; ++Plane) EXPECT_EQ(Vga.Latch(Plane), 0x11 * (Plane + 1));
}

TEST_F(VgaPlanesTest, ReadModeOneComparesColours) {
  // Pixels 0-7 of one byte with indices 0..7: bit 7 is index 0, bit 0 is index 7.
  SetPlanes(0, 0x55, 0x33, 0x0F, 0x00);
  Graphics(VgaPlanes::GraphicsMode, 0x08);
  Graphics(VgaPlanes::ColorCompare, 5);
  Graphics(VgaPlanes::ColorDontCare, 0x0F);
  EXPECT_EQ(Sim.Memory().Read8(Window), 0x04) << "only pixel 5 has index 5";
  Graphics(VgaPlanes::ColorDontCare, 0x01);  // compare plane 0 only: odd indices
  EXPECT_EQ(Sim.Memory().Read8(Window), 0x55);
}

TEST_F(VgaPlanesTest, WriteModesStoreWhatTheRegistersSay) {
  struct Case {
    const char *Name;
    UINT8 Mode, Rotate, SetReset, EnableSetReset, BitMask, MapMask, Data;
    std::vector<UINT8> Latched;  // planes before the write (loaded into the latches)
    std::vector<UINT8> Expected;
  };
  const std::vector<UINT8> L = {0xF0, 0x0F, 0xAA, 0x55};
  const Case Cases[] = {
      {"mode 0, data to every plane", 0, 0x00, 0, 0, 0xFF, 0x0F, 0x3C, L, {0x3C, 0x3C, 0x3C, 0x3C}},
      {"mode 0, bit mask keeps latched bits", 0, 0x00, 0, 0, 0x0F, 0x0F, 0x3C, L, {0xFC, 0x0C, 0xAC, 0x5C}},
      {"mode 0, set/reset on planes 0 and 3", 0, 0x00, 0x01, 0x09, 0xFF, 0x0F, 0x3C, L, {0xFF, 0x3C, 0x3C, 0x00}},
      {"mode 0, rotate by 4", 0, 0x04, 0, 0, 0xFF, 0x0F, 0x12, L, {0x21, 0x21, 0x21, 0x21}},
      {"mode 0, AND", 0, 0x08, 0, 0, 0xFF, 0x0F, 0x3C, L, {0x30, 0x0C, 0x28, 0x14}},
      {"mode 0, OR", 0, 0x10, 0, 0, 0xFF, 0x0F, 0x3C, L, {0xFC, 0x3F, 0xBE, 0x7D}},
      {"mode 0, XOR", 0, 0x18, 0, 0, 0xFF, 0x0F, 0x3C, L, {0xCC, 0x33, 0x96, 0x69}},
      {"mode 0, map mask planes 1 and 2", 0, 0x00, 0, 0, 0xFF, 0x06, 0x3C, L, {0x00, 0x3C, 0x3C, 0x00}},
      {"mode 1, latches stored", 1, 0x00, 0, 0, 0x00, 0x0F, 0x00, L, {0xF0, 0x0F, 0xAA, 0x55}},
      {"mode 2, colour 0b1010 under mask 0x18", 2, 0x00, 0, 0, 0x18, 0x0F, 0x0A, L, {0xE0, 0x1F, 0xA2, 0x5D}},
      {"mode 2, colour 0b0101, full mask", 2, 0x00, 0, 0, 0xFF, 0x0F, 0xF5, L, {0xFF, 0x00, 0xFF, 0x00}},
  };
  for (const Case &C : Cases) {
    // Planes 0 where the model is written, so unwritten planes show as 0.
    SetPlanes(9, C.Latched[0], C.Latched[1], C.Latched[2], C.Latched[3]);
    (void)Sim.Memory().Read8(Window + 9);
    SetPlanes(9, 0, 0, 0, 0);
    Graphics(VgaPlanes::GraphicsMode, C.Mode);
    Graphics(VgaPlanes::DataRotate, C.Rotate);
    Graphics(VgaPlanes::SetReset, C.SetReset);
    Graphics(VgaPlanes::EnableSetReset, C.EnableSetReset);
    Graphics(VgaPlanes::BitMask, C.BitMask);
    MapMask(C.MapMask);
    Sim.Memory().Write8(Window + 9, C.Data);
    EXPECT_EQ(PlanesAt(9), C.Expected) << C.Name;
  }
}

TEST_F(VgaPlanesTest, SixteenBitIndexWriteReachesTheDataRegister) {
  Sim.Ports().Write(VgaPlanes::GraphicsIndexPort, 2, 0x4208);
  EXPECT_EQ(Vga.Graphics(VgaPlanes::BitMask), 0x42);
  Sim.Ports().Write(VgaPlanes::GraphicsIndexPort, 1, VgaPlanes::ReadMapSelect);
  Sim.Ports().Write(VgaPlanes::GraphicsDataPort, 1, 0x03);
  EXPECT_EQ(Vga.Graphics(VgaPlanes::ReadMapSelect), 0x03);
  EXPECT_EQ(Sim.Ports().Read(VgaPlanes::GraphicsIndexPort, 2), 0x0304u);
  EXPECT_EQ(Vga.Count().GraphicsRegisterWrites, 2u);
  const std::vector<VgaPlanes::RegisterWrite> Log = {{8, 0x42}, {4, 0x03}};
  EXPECT_EQ(Vga.GraphicsWrites(), Log);
}

TEST_F(VgaPlanesTest, MemoryMapOutsideA0000LeavesTheWindowUndecoded) {
  Vga.SetPlaneByte(0, 1, 0x77);
  Graphics(VgaPlanes::Miscellaneous, 0x0D);  // map 11: B8000
  EXPECT_EQ(Sim.Memory().Read8(Window + 1), 0xFF);
  Sim.Memory().Write8(Window + 1, 0x00);
  EXPECT_EQ(Vga.PlaneByte(0, 1), 0x77);
}

TEST_F(VgaPlanesTest, BiosModeSetClearsUnlessAskedToKeepMemory) {
  sim::LegacyBios Bios;
  Vga.AnswerModeSet(Bios.Video());
  struct Case {
    const char *Name;
    UINT16 Ax;
    UINT8 Expected;
  } Cases[] = {{"AX 0x0012 clears", 0x0012, 0x00}, {"AX 0x0092 keeps", 0x0092, 0x5A}};
  for (const Case &C : Cases) {
    Vga.SetPlaneByte(3, 200, 0x5A);
    Graphics(VgaPlanes::BitMask, 0x01);
    MapMask(0x02);
    EFI_IA32_REGISTER_SET Regs = {};
    Regs.X.AX = C.Ax;
    EXPECT_TRUE(Bios.Video().Serve(Regs)) << C.Name;
    EXPECT_EQ(Vga.PlaneByte(3, 200), C.Expected) << C.Name;
    EXPECT_EQ(Vga.Graphics(VgaPlanes::BitMask), 0xFF) << C.Name;
    EXPECT_EQ(Vga.Sequencer(VgaPlanes::MapMask), 0x0F) << C.Name;
    EXPECT_EQ(Vga.BiosMode(), 0x12) << C.Name;
  }
  EFI_IA32_REGISTER_SET Text = {};
  Text.X.AX = 0x0003;
  EXPECT_FALSE(Bios.Video().Serve(Text)) << "other modes are not this model's";
}

TEST_F(VgaPlanesTest, PixelsFollowTheMode12Layout) {
  Vga.SetPixelIndex(9, 2, 0x0B);
  EXPECT_EQ(Vga.PixelIndex(9, 2), 0x0B);
  // Byte 2 * 80 + 1, bit 6, in planes 0, 1 and 3.
  EXPECT_EQ(PlanesAt(161), (std::vector<UINT8>{0x40, 0x40, 0x00, 0x40}));
  EXPECT_EQ(Vga.ScreenRgb()[2 * 640 + 9], VgaPlanes::PaletteRgb(0x0B));
  EXPECT_EQ(VgaPlanes::PaletteRgb(6), 0xAA5500u);
}

}  // namespace
