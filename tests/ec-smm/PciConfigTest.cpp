// PCI configuration mechanism #1 as the driver uses it: the CONFIG_ADDRESS word and
// read-modify-write through CONFIG_DATA.
#include "EcSmmPlatform.h"

namespace ectest {
namespace {

TEST(PciConfigAddress, TheConfigAddressWordPacksBusDeviceFunctionAndDwordRegister) {
  struct Case {
    const char *Name;
    UINT64 Address;
    UINT32 Word;
  };
  const Case Cases[] = {
      {"GPI routing register", 0x1F00B8, 0x8000F8B8},
      {"built from parts", PciConfigAddress(0, 0x1F, 0, 0xB8), 0x8000F8B8},
      {"bus 1 device 2 function 3 register 0x10", PciConfigAddress(1, 2, 3, 0x10), 0x80011310},
      {"register's low bits dropped", PciConfigAddress(0, 0, 0, 0x43), 0x80000040},
      {"all fields at their maximum", PciConfigAddress(0xFF, 31, 7, 0xFC), 0x80FFFFFC},
      {"upper four bytes ignored", 0xFFFFFFFF001F00B8ull, 0x8000F8B8},
  };
  for (const Case &C : Cases) EXPECT_EQ(PciConfigAddressWord(C.Address), C.Word) << C.Name;
}

class PciConfigTest : public EcSmmFixture {};

TEST_F(PciConfigTest, ModifyReadsWritesTheAddressAgainAndKeepsUnnamedBits) {
  Pci.AddFunction(0, 2, 0, 0x1D0F, 0x0102, 0x03, 0x00, 0x00);
  Pci.Write32(0, 2, 0, 0x04, 0x00100007);
  EXPECT_EQ(PciConfigRead32(PciConfigAddress(0, 2, 0, 0x04)), 0x00100007u);
  EXPECT_EQ(PciConfigModify32(PciConfigAddress(0, 2, 0, 0x04), 0x400, 0x5), 0x00100402u);
  EXPECT_EQ(Pci.Read32(0, 2, 0, 0x04), 0x00100402u);
  EXPECT_EQ(PortRuns(), Runs({
                            Out(0xCF8, 4, 0x80001004), In(0xCFC, 4, 0x00100007),
                            Out(0xCF8, 4, 0x80001004), In(0xCFC, 4, 0x00100007),
                            Out(0xCF8, 4, 0x80001004), Out(0xCFC, 4, 0x00100402),
                        }));
}

TEST_F(PciConfigTest, AFunctionThatIsNotThereReadsAllOnes) {
  EXPECT_EQ(PciConfigRead32(PciConfigAddress(0, 5, 0, 0x00)), 0xFFFFFFFFu);
}

TEST_F(PciConfigTest, PortModify16ReturnsAndWritesTheValueWithSetAndClearBitsApplied) {
  Events.SetEnable(sim::EventRegisters::EnablePort, 0x0F0F);
  EXPECT_EQ(PortModify16(0x82E, 0x2000, 0x000F), 0x2F00);
  EXPECT_EQ(Events.Value(sim::EventRegisters::EnablePort), 0x2F00);
}

}  // namespace
}  // namespace ectest
