// Port and memory buses: unclaimed reads float high, claimed ranges reach their model,
// every port access is traced in order.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "Platform.h"
#include "Support.h"

namespace {

class BusTest : public sim::PlatformTest {};

class Latch : public sim::PortDevice {
 public:
  UINT32 PortRead(UINT16 Port, UINT8) override { return Value + Port; }
  void PortWrite(UINT16, UINT8, UINT32 V) override { Value = V; }
  UINT32 Value = 0;
};

TEST_F(BusTest, PortAccessesAreTracedAndRouted) {
  Latch Device;
  Sim.Ports().Claim(0x60, 0x64, &Device);
  EXPECT_EQ(PortWrite8(0x62, 0x89), 0x89);
  EXPECT_EQ(PortRead8(0x60), 0xE9);
  EXPECT_EQ(PortRead16(0x80), 0xFFFF) << "nobody claims 0x80";
  EXPECT_EQ(PortRead32(0xCFC), 0xFFFFFFFFu);
  PortWrite16(0x82A, 0x1234);
  PortWrite32(0xCF8, 0x8000F8B8);
  std::vector<sim::PortAccess> Expected = {
      sim::Out(0x62, 1, 0x89),   sim::In(0x60, 1, 0xE9),         sim::In(0x80, 2, 0xFFFF),
      sim::In(0xCFC, 4, ~0u),    sim::Out(0x82A, 2, 0x1234),     sim::Out(0xCF8, 4, 0x8000F8B8)};
  EXPECT_EQ(Sim.Ports().Trace(), Expected);
  EXPECT_EQ(Sim.Ports().TraceOf(0x60, 0x64).size(), 2u);
  EXPECT_NONFATAL_FAILURE(Sim.Ports().Claim(0x64, 0x66, nullptr, nullptr), "overlaps");
  Sim.Ports().Release(&Device);
}

TEST_F(BusTest, MemoryWindowsReachTheirModel) {
  std::vector<UINT8> Vram(0x20000);
  Sim.Memory().Claim(
      0xA0000, Vram.size(),
      [&](EFI_PHYSICAL_ADDRESS A, UINT8 W) {
        UINT64 V = 0;
        for (UINT8 I = 0; I < W; ++I) V |= static_cast<UINT64>(Vram[A - 0xA0000 + I]) << (8 * I);
        return V;
      },
      [&](EFI_PHYSICAL_ADDRESS A, UINT8 W, UINT64 V) {
        for (UINT8 I = 0; I < W; ++I) Vram[A - 0xA0000 + I] = static_cast<UINT8>(V >> (8 * I));
      });
  Sim.Memory().Record(true);
  Sim.Memory().Write16(0xB8000, 0x0741);
  EXPECT_EQ(Vram[0x18000], 0x41);
  EXPECT_EQ(Sim.Memory().Read32(0xB8000), 0x0741u);
  EXPECT_EQ(Sim.Memory().Read8(0xC0000), 0xFF) << "outside every window";
  ASSERT_EQ(Sim.Memory().Trace().size(), 3u);
  EXPECT_EQ(Sim.Memory().Trace()[0], (sim::MemoryAccess{0xB8000, 2, true, 0x0741}));
}

}  // namespace
