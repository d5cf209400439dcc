// Which controllers the video driver takes, and how Start prepares a controller and
// undoes that preparation when a step fails.
#include <cstring>

#include "VideoBindingFixture.h"

namespace video_binding {
namespace {

using sim::PciIoFunction;
using sim::Service;

struct SupportedCase {
  const char *Name;
  ClassCode Class;
  EFI_STATUS Expected;
};
void PrintTo(const SupportedCase &Case, std::ostream *Out) { *Out << Case.Name; }

class SupportedClassCodeTest : public VideoBindingFixture,
                               public ::testing::WithParamInterface<SupportedCase> {};

TEST_P(SupportedClassCodeTest, TakesDisplayAndOldVgaControllersOnly) {
  const SupportedCase &Case = GetParam();
  Boot(Case.Class);

  EXPECT_EQ(Supported(), Case.Expected);

  // One read of the first 64 bytes of configuration space, and nothing left open.
  auto Reads = Pci.CallsOf(PciIoFunction::PciRead);
  ASSERT_EQ(Reads.size(), 1u);
  EXPECT_EQ(Reads[0].Width, EfiPciIoWidthUint32);
  EXPECT_EQ(Reads[0].Offset, 0u);
  EXPECT_EQ(Reads[0].Count, 16u);
  EXPECT_TRUE(PciIoOpens().empty());
}

INSTANTIATE_TEST_SUITE_P(
    ClassCodes, SupportedClassCodeTest,
    ::testing::Values(SupportedCase{"display_vga", {0x03, 0x00, 0x00}, EFI_SUCCESS},
                      SupportedCase{"display_8514", {0x03, 0x00, 0x01}, EFI_SUCCESS},
                      SupportedCase{"display_xga", {0x03, 0x01, 0x00}, EFI_SUCCESS},
                      SupportedCase{"display_3d", {0x03, 0x02, 0x00}, EFI_SUCCESS},
                      SupportedCase{"display_other", {0x03, 0x80, 0x00}, EFI_SUCCESS},
                      SupportedCase{"old_vga", {0x00, 0x01, 0x00}, EFI_SUCCESS},
                      SupportedCase{"old_non_vga", {0x00, 0x00, 0x00}, EFI_UNSUPPORTED},
                      SupportedCase{"old_unknown_sub", {0x00, 0x02, 0x00}, EFI_UNSUPPORTED},
                      SupportedCase{"storage_scsi", {0x01, 0x00, 0x00}, EFI_UNSUPPORTED},
                      SupportedCase{"storage_sub_01", {0x01, 0x01, 0x00}, EFI_UNSUPPORTED},
                      SupportedCase{"network", {0x02, 0x00, 0x00}, EFI_UNSUPPORTED},
                      SupportedCase{"bridge_display_sub", {0x06, 0x03, 0x00}, EFI_UNSUPPORTED}),
    [](const auto &Info) { return std::string(Info.param.Name); });

class SupportedTest : public VideoBindingFixture {};

TEST_F(SupportedTest, RefusesWhenConfigurationSpaceIsUnreadable) {
  Boot(VgaDisplay);
  Pci.FailCall(PciIoFunction::PciRead, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(Supported(), EFI_UNSUPPORTED);
  EXPECT_TRUE(PciIoOpens().empty());
}

TEST_F(SupportedTest, WithoutLegacyBiosReturnsLocateStatusAndOpensNothing) {
  Boot(VgaDisplay, /*WithLegacyBios=*/false);
  VOID *Unused = nullptr;
  const EFI_STATUS Absent = Sim.Handles().LocateProtocol(&gEfiLegacyBiosProtocolGuid, nullptr, &Unused);
  ASSERT_TRUE(EFI_ERROR(Absent));
  const UINTN OpensBefore = Sim.Boot().Calls(Service::OpenProtocol);

  EXPECT_EQ(Supported(), Absent);

  EXPECT_EQ(Sim.Boot().Calls(Service::OpenProtocol), OpensBefore);
  EXPECT_TRUE(Pci.Calls().empty());
}

TEST_F(SupportedTest, PassesALocateFailureThrough) {
  Boot(VgaDisplay);
  Sim.Boot().FailCall(Service::LocateProtocol, 1, EFI_DEVICE_ERROR);
  EXPECT_EQ(Supported(), EFI_DEVICE_ERROR);
  EXPECT_TRUE(Pci.Calls().empty());
}

TEST_F(SupportedTest, OnAStartedControllerReturnsTheRefusedOpenAndKeepsTheOpen) {
  Boot(OtherDisplay);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const auto OpensBefore = PciIoOpens();

  // The PCI bus driver refuses a second BY_DRIVER open by the same agent.
  EXPECT_EQ(Supported(), EFI_ALREADY_STARTED);
  EXPECT_EQ(PciIoOpens(), OpensBefore);

  EXPECT_EQ(Stop(), EFI_SUCCESS);
}

class StartTest : public VideoBindingFixture {};

TEST_F(StartTest, EnablesDecodingAndRunsTheOptionRom) {
  Boot(OtherDisplay);
  Pci.SupportedAttributes = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY |
                            EFI_PCI_IO_ATTRIBUTE_BUS_MASTER | EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY |
                            EFI_PCI_IO_ATTRIBUTE_VGA_IO | EFI_PCI_IO_ATTRIBUTE_ISA_IO;

  ASSERT_EQ(Start(), EFI_SUCCESS);

  using Op = std::pair<EFI_PCI_IO_PROTOCOL_ATTRIBUTE_OPERATION, UINT64>;
  const std::vector<Op> Expected = {{EfiPciIoAttributeOperationSupported, 0},
                                    {EfiPciIoAttributeOperationGet, 0},
                                    {EfiPciIoAttributeOperationEnable, 0x718}};
  EXPECT_EQ(Pci.AttributeCalls(), Expected);
  EXPECT_EQ(Pci.EnabledAttributes, 0x718u);

  ASSERT_EQ(Bios.CheckPciRomCalls().size(), 1u);
  const auto &Check = Bios.CheckPciRomCalls()[0];
  EXPECT_EQ(Check.PciHandle, Controller);
  EXPECT_EQ(Check.RomImage, nullptr);
  EXPECT_EQ(Check.RomSize, nullptr);
  ASSERT_NE(Check.Flags, nullptr);
  ASSERT_EQ(Bios.InstallPciRomCalls().size(), 1u);
  const auto &Install = Bios.InstallPciRomCalls()[0];
  EXPECT_EQ(Install.PciHandle, Controller);
  EXPECT_EQ(Install.RomImage, nullptr);
  EXPECT_EQ(Install.Flags, Check.Flags) << "the flags CheckPciRom reported go back unread";
  EXPECT_EQ(Install.DiskStart, nullptr);
  EXPECT_EQ(Install.DiskEnd, nullptr);
  EXPECT_EQ(Install.RomShadowAddress, nullptr);
  EXPECT_EQ(Install.ShadowedRomSize, nullptr);

  ASSERT_EQ(PciIoOpens().size(), 1u);
  EXPECT_EQ(PciIoOpens()[0].AgentHandle, Image);
  EXPECT_EQ(PciIoOpens()[0].ControllerHandle, Controller);
  EXPECT_EQ(PciIoOpens()[0].Attributes, EFI_OPEN_PROTOCOL_BY_DRIVER);

  EXPECT_EQ(Stop(), EFI_SUCCESS);
}

// Start asks to enable only what the controller offers: a bus driver may refuse any other
// bit (strict), or leave it out and succeed (lenient).
struct DecodingCase {
  const char *Name;
  UINT64 Supported;
  UINT64 Enabled;
  bool Lenient;
};
void PrintTo(const DecodingCase &Case, std::ostream *Out) { *Out << Case.Name; }

class StartDecodingTest : public VideoBindingFixture,
                          public ::testing::WithParamInterface<DecodingCase> {};

TEST_P(StartDecodingTest, EnablesOnlySupportedDecoding) {
  const DecodingCase &Case = GetParam();
  Pci.SupportedAttributes = Case.Supported;
  Pci.DropUnsupportedAttributes = Case.Lenient;
  Boot(OtherDisplay);

  ASSERT_EQ(Start(), EFI_SUCCESS);

  const auto Calls = Pci.AttributeCalls();
  ASSERT_EQ(Calls.size(), 3u);
  EXPECT_EQ(Calls[2], std::make_pair(EfiPciIoAttributeOperationEnable, Case.Enabled));
  EXPECT_EQ(Pci.EnabledAttributes, Case.Enabled);
  EXPECT_EQ(Stop(), EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    SupportedAttributes, StartDecodingTest,
    ::testing::Values(
        DecodingCase{"vga_io_strict", 0x0071C, 0x718, false},
        DecodingCase{"vga_io_and_vga_io_16_take_the_plain_one", 0x4071C, 0x718, false},
        // QEMU's display adapters: VGA memory and 16-bit VGA I/O, no plain VGA I/O.
        DecodingCase{"vga_io_16_only_strict", 0x4E708, 0x40708, false},
        DecodingCase{"vga_io_16_only_lenient", 0x4E708, 0x40708, true},
        // QEMU's class 0x0380 adapters: no VGA range at all.
        DecodingCase{"no_vga_strict", 0x0E700, 0x700, false},
        DecodingCase{"no_vga_lenient", 0x0E700, 0x700, true},
        DecodingCase{"no_bus_master_no_vga_memory", 0x00310, 0x310, false}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Each case makes one step of Start fail. The PCI bus left I/O and memory decoding on;
// once Start has read that, the failure sets it back.
struct StartFailureCase {
  const char *Name;
  void (*Arrange)(sim::Platform &Sim, sim::PciController &Pci, sim::LegacyBios &Bios);
  EFI_STATUS Expected;
  bool AttributesRead;  // Get answered before the failing step
  bool OptionRomRun;
};
void PrintTo(const StartFailureCase &Case, std::ostream *Out) { *Out << Case.Name; }

class StartFailureTest : public VideoBindingFixture,
                         public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(StartFailureTest, SetsBackTheAttributesClosesPciIoAndPublishesNothing) {
  const StartFailureCase &Case = GetParam();
  Boot(OtherDisplay);
  Pci.SupportedAttributes = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY |
                            EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY | EFI_PCI_IO_ATTRIBUTE_VGA_IO |
                            EFI_PCI_IO_ATTRIBUTE_VGA_PALETTE_IO;
  constexpr UINT64 BusDecoding = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY;
  Pci.EnabledAttributes = BusDecoding;
  const auto HandlesBefore = Sim.Handles().AllHandles();
  Case.Arrange(Sim, Pci, Bios);

  EXPECT_EQ(Start(), Case.Expected);

  auto Calls = Pci.AttributeCalls();
  if (Case.AttributesRead) {
    ASSERT_FALSE(Calls.empty());
    EXPECT_EQ(Calls.back(), std::make_pair(EfiPciIoAttributeOperationSet, BusDecoding));
  }
  for (const auto &Call : Calls)
    EXPECT_NE(Call.first, EfiPciIoAttributeOperationDisable) << "decoding on before Start stays on";
  EXPECT_EQ(Pci.EnabledAttributes, BusDecoding);
  EXPECT_TRUE(PciIoOpens().empty());
  EXPECT_EQ(MiniPort(), nullptr);
  EXPECT_TRUE(GraphicsHandles().empty());
  EXPECT_EQ(Sim.Handles().AllHandles(), HandlesBefore);
  EXPECT_EQ(Bios.InstallPciRomCalls().size(), Case.OptionRomRun ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StartFailureTest,
    ::testing::Values(
        StartFailureCase{"locate_legacy_bios",
                         [](sim::Platform &Sim, sim::PciController &, sim::LegacyBios &) {
                           Sim.Boot().FailCall(Service::LocateProtocol, 1, EFI_NOT_FOUND);
                         },
                         EFI_NOT_FOUND, false, false},
        StartFailureCase{"attributes_supported",
                         [](sim::Platform &, sim::PciController &Pci, sim::LegacyBios &) {
                           Pci.FailAttributeOperation(EfiPciIoAttributeOperationSupported, 1,
                                                      EFI_DEVICE_ERROR);
                         },
                         EFI_DEVICE_ERROR, false, false},
        StartFailureCase{"attributes_get",
                         [](sim::Platform &, sim::PciController &Pci, sim::LegacyBios &) {
                           Pci.FailAttributeOperation(EfiPciIoAttributeOperationGet, 1,
                                                      EFI_DEVICE_ERROR);
                         },
                         EFI_DEVICE_ERROR, false, false},
        StartFailureCase{"attributes_enable",
                         [](sim::Platform &, sim::PciController &Pci, sim::LegacyBios &) {
                           Pci.FailAttributeOperation(EfiPciIoAttributeOperationEnable, 1,
                                                      EFI_DEVICE_ERROR);
                         },
                         EFI_DEVICE_ERROR, true, false},
        StartFailureCase{"check_pci_rom",
                         [](sim::Platform &, sim::PciController &, sim::LegacyBios &Bios) {
                           Bios.CheckPciRomStatus = EFI_NOT_FOUND;
                         },
                         EFI_NOT_FOUND, true, false},
        StartFailureCase{"install_pci_rom",
                         [](sim::Platform &, sim::PciController &, sim::LegacyBios &Bios) {
                           Bios.InstallPciRomStatus = EFI_OUT_OF_RESOURCES;
                         },
                         EFI_OUT_OF_RESOURCES, true, true},
        StartFailureCase{"record_allocation",
                         [](sim::Platform &Sim, sim::PciController &, sim::LegacyBios &) {
                           Sim.Boot().FailCall(Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
                         },
                         EFI_OUT_OF_RESOURCES, true, true},
        StartFailureCase{"configuration_read",
                         [](sim::Platform &, sim::PciController &Pci, sim::LegacyBios &) {
                           Pci.FailCall(PciIoFunction::PciRead, 1, EFI_DEVICE_ERROR);
                         },
                         EFI_DEVICE_ERROR, true, true},
        StartFailureCase{"mini_port_install",
                         [](sim::Platform &Sim, sim::PciController &, sim::LegacyBios &) {
                           // Discovery publishes nothing: the first install is the mini port.
                           Sim.Boot().FailCall(Service::InstallMultipleProtocolInterfaces, 1,
                                               EFI_OUT_OF_RESOURCES);
                         },
                         EFI_OUT_OF_RESOURCES, true, true}),
    [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace video_binding
