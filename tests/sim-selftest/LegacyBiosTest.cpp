// The compatibility-layer model and the video BIOS dispatch behind its Int86.
#include <gtest/gtest.h>

#include "LegacyBios.h"
#include "Platform.h"

namespace {

class LegacyBiosTest : public sim::PlatformTest {
 protected:
  void SetUp() override {
    Handle = Bios.Install(Sim);
    Protocol = Bios.Protocol();
  }
  EFI_IA32_REGISTER_SET Request(UINT16 Ax, UINT8 Interrupt = 0x10) {
    EFI_IA32_REGISTER_SET Regs = {};
    Regs.X.AX = Ax;
    Regs.X.BX = 0x1234;
    Protocol->Int86(Protocol, Interrupt, &Regs);
    return Regs;
  }
  sim::LegacyBios Bios;
  EFI_HANDLE Handle = nullptr;
  EFI_LEGACY_BIOS_PROTOCOL *Protocol = nullptr;
};

TEST_F(LegacyBiosTest, InstalledOnItsOwnHandleAndLocatable) {
  VOID *Found = nullptr;
  ASSERT_EQ(Sim.Handles().LocateProtocol(&gEfiLegacyBiosProtocolGuid, nullptr, &Found), EFI_SUCCESS);
  EXPECT_EQ(Found, Protocol);
  EXPECT_EQ(Sim.Handles().Protocols(Handle).size(), 1u);
}

// INT 10h still on the layer's own IRET: not even the current-mode query, which the
// video BIOS model answers on its own, is answered; every register comes back as sent.
TEST_F(LegacyBiosTest, UnhookedInt10AnswersNothing) {
  Bios.Video().SetHandler(0x4F00, [](EFI_IA32_REGISTER_SET &R) { R.X.AX = 0x004F; });
  Bios.Int10Hooked = false;

  for (const UINT16 Ax : {0x4F00, 0x0F00, 0x0003}) {
    const auto Regs = Request(Ax);
    EXPECT_EQ(Regs.X.AX, Ax) << std::hex << Ax;
    EXPECT_EQ(Regs.X.BX, 0x1234) << std::hex << Ax;
  }
  EXPECT_EQ(Bios.AxSequence(), (std::vector<UINT16>{0x4F00, 0x0F00, 0x0003}));
  EXPECT_TRUE(Bios.Video().Requests().empty()) << "the video BIOS never saw a request";
  EXPECT_EQ(Bios.Video().CurrentMode(), 0x03);
}

TEST_F(LegacyBiosTest, DispatchesByAxForVbeAndByAhOtherwise) {
  Bios.Video().SetHandler(0x4F00, [](EFI_IA32_REGISTER_SET &R) { R.X.AX = 0x004F; });
  Bios.Video().SetHandler(0x00, [](EFI_IA32_REGISTER_SET &R) { R.H.BH = R.H.AL; });
  Bios.Video().SetAxHandler(0x0012, [](EFI_IA32_REGISTER_SET &R) { R.H.BH = 0x99; });

  struct {
    const char *Name;
    UINT16 Ax;
    UINT16 AxAfter;
    UINT16 BxAfter;
  } Cases[] = {
      {"VBE function answered", 0x4F00, 0x004F, 0x1234},
      {"VBE function nobody offers", 0x4F01, 0x4F01, 0x1234},
      {"AH handler", 0x0003, 0x0003, 0x0334},
      {"exact AX before AH", 0x0012, 0x0012, 0x9934},
      {"unanswered AH", 0x1114, 0x1114, 0x1234},
  };
  for (const auto &Case : Cases) {
    auto Regs = Request(Case.Ax);
    EXPECT_EQ(Regs.X.AX, Case.AxAfter) << Case.Name;
    EXPECT_EQ(Regs.X.BX, Case.BxAfter) << Case.Name;
  }
  EXPECT_EQ(Bios.AxSequence(), (std::vector<UINT16>{0x4F00, 0x4F01, 0x0003, 0x0012, 0x1114}));
  ASSERT_EQ(Bios.Int86Calls().size(), 5u);
  EXPECT_EQ(Bios.Int86Calls()[0].Before.X.AX, 0x4F00);
  EXPECT_EQ(Bios.Int86Calls()[0].After.X.AX, 0x004F);
  EXPECT_FALSE(Bios.Video().Requests()[1].Answered);

  Bios.Video().ClearHandler(0x00);
  EXPECT_EQ(Request(0x0003).X.BX, 0x1234);
}

TEST_F(LegacyBiosTest, OtherInterruptsAreRecordedButNotServed) {
  Bios.Video().SetHandler(0x00, [](EFI_IA32_REGISTER_SET &R) { R.X.AX = 0xFFFF; });
  EXPECT_EQ(Request(0x0003, 0x13).X.AX, 0x0003);
  ASSERT_EQ(Bios.Int86Calls().size(), 1u);
  EXPECT_EQ(Bios.Int86Calls()[0].Interrupt, 0x13);
  EXPECT_TRUE(Bios.AxSequence().empty());
}

TEST_F(LegacyBiosTest, OptionRomServicesAreRecordedWithTheirStatuses) {
  Bios.RomFlags = 0x5;
  UINTN Flags = 0;
  EXPECT_EQ(Protocol->CheckPciRom(Protocol, Handle, nullptr, nullptr, &Flags), EFI_SUCCESS);
  EXPECT_EQ(Flags, 0x5u);
  Bios.InstallPciRomStatus = EFI_DEVICE_ERROR;
  EXPECT_EQ(Protocol->InstallPciRom(Protocol, Handle, nullptr, &Flags, nullptr, nullptr, nullptr, nullptr),
            EFI_DEVICE_ERROR);
  ASSERT_EQ(Bios.CheckPciRomCalls().size(), 1u);
  EXPECT_EQ(Bios.CheckPciRomCalls()[0].Flags, &Flags);
  ASSERT_EQ(Bios.InstallPciRomCalls().size(), 1u);
  EXPECT_EQ(Bios.InstallPciRomCalls()[0].PciHandle, Handle);
}

TEST_F(LegacyBiosTest, EveryOtherServiceIsUnsupported) {
  EXPECT_EQ(Protocol->ShadowAllLegacyOproms(Protocol), EFI_UNSUPPORTED);
  EXPECT_EQ(Protocol->LegacyBoot(Protocol, nullptr, 0, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(Protocol->GetLegacyRegion(Protocol, 0, 0, 0, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(Bios.UnsupportedCalls, 3u);
}

}  // namespace
