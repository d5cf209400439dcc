// The mini port on an adapter that may not reach text: the mode 3 request reports nothing
// back, so only the adapter's graphics controller tells whether the screen shows text
// now (Miscellaneous, bit 0 clear). A request the BIOS ignores or refuses leaves the
// adapter as it was; the video driver then publishes no mini port at Start, and a later
// switch of the console is refused, so that no console draws in a text buffer the
// screen does not show.
#include <gtest/gtest.h>

#include <string>

#include "LegacyBios.h"
#include "PciController.h"
#include "Platform.h"
#include "Protocol/SimpleTextOutput.h"
#include "VideoBindingFixture.h"
#include "VideoDriver.h"

namespace video_binding {
namespace {

// Miscellaneous as a graphics mode leaves it: graphics, memory map 0xA0000 64 KiB.
constexpr UINT8 GraphicsMiscellaneous = 0x05;
constexpr UINT8 MiscellaneousGraphicsBit = 0x01;

// How the video BIOS meets the mode 3 request (AX 0003 or, keeping video memory, 0083).
enum class Mode3 {
  Answers,         // the BIOS sets the mode
  AnswersNothing,  // the request comes back as it was sent
  AnswersFailure,  // as sent, with the carry flag set
};

const char *Mode3Name(Mode3 Form) {
  switch (Form) {
    case Mode3::Answers: return "answers";
    case Mode3::AnswersNothing: return "answers_nothing";
    default: return "answers_failure";
  }
}

class MiniPortReachesTextFixture : public VideoBindingFixture {
 protected:
  // The firmware's own driver had the adapter in a graphics mode.
  void LeaveAdapterInGraphics() { Planes.SetGraphics(sim::VgaPlanes::Miscellaneous, GraphicsMiscellaneous); }

  // From now on the BIOS meets the mode 3 request in Form; every other request as before.
  void MeetMode3Request(Mode3 Form) {
    if (Form == Mode3::Answers) return;
    for (UINT16 Ax : {UINT16{0x0003}, UINT16{0x0083}})
      Bios.Video().SetAxHandler(Ax, [Form](EFI_IA32_REGISTER_SET &Regs) {
        if (Form == Mode3::AnswersFailure) Regs.X.Flags |= 0x1;
      });
  }

  bool AdapterShowsGraphics() const {
    return (Planes.Graphics(sim::VgaPlanes::Miscellaneous) & MiscellaneousGraphicsBit) != 0;
  }

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *TextOut() {
    return static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(
        Sim.Handles().Interface(Controller, gEfiSimpleTextOutProtocolGuid));
  }
};

// ---- At Start: the mini port's mode 0 is set before it is published.

class MiniPortAtStartTest : public MiniPortReachesTextFixture,
                            public ::testing::WithParamInterface<Mode3> {};

TEST_P(MiniPortAtStartTest, PublishesOnlyWhenTheAdapterShowsText) {
  const Mode3 Form = GetParam();
  Boot(OtherDisplay);  // not VGA-compatible, no VBE: the mini port or nothing
  LeaveAdapterInGraphics();
  MeetMode3Request(Form);
  Pci.EnabledAttributes = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY;
  const FoundState Before = Found();

  const EFI_STATUS Status = Start();

  // Mode 0 is asked for as the console would ask for it, memory kept.
  const std::vector<UINT16> Ax = Bios.AxSequence();
  ASSERT_FALSE(Ax.empty());
  if (Form == Mode3::Answers) {
    ASSERT_EQ(Status, EFI_SUCCESS);
    ASSERT_GE(Ax.size(), 2u);
    EXPECT_EQ(Ax[Ax.size() - 2], 0x0083);
    EXPECT_EQ(Ax.back(), 0x1114);
    EXPECT_FALSE(AdapterShowsGraphics());
    EXPECT_TRUE(Text.InTextMode());
    EXPECT_EQ(Text.Rows(), 25u);
    ASSERT_NE(MiniPort(), nullptr);
    EXPECT_EQ(PciIoOpens().size(), 1u);
    EXPECT_EQ(Sim.Disconnect(Controller), EFI_SUCCESS);
  } else {
    EXPECT_EQ(Status, EFI_DEVICE_ERROR);
    // Nothing is asked after the mode set that did not take.
    EXPECT_EQ(Ax.back(), 0x0083);
    EXPECT_TRUE(AdapterShowsGraphics());
    ExpectNothingLeft(Before);
  }
}

// Through the dispatcher, as the boot manager connects consoles: the console follows the
// mini port, or neither driver of the image stays on the controller.
TEST_P(MiniPortAtStartTest, ConnectEndsInAConsoleOnTextOrInNothing) {
  const Mode3 Form = GetParam();
  Boot(OtherDisplay);
  LeaveAdapterInGraphics();
  MeetMode3Request(Form);

  (void)Sim.Connect(Controller);

  if (Form == Mode3::Answers) {
    ASSERT_NE(TextOut(), nullptr);
    EXPECT_FALSE(AdapterShowsGraphics());
    EXPECT_EQ(TextOut()->OutputString(TextOut(), u"shown"), EFI_SUCCESS);
    EXPECT_EQ(Text.Text(), "shown");
    EXPECT_EQ(Sim.Disconnect(Controller), EFI_SUCCESS);
  } else {
    EXPECT_TRUE(Sim.Handles().DriversManaging(Controller).empty());
    EXPECT_EQ(TextOut(), nullptr);
    EXPECT_EQ(MiniPort(), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(Mode3Forms, MiniPortAtStartTest,
                         ::testing::Values(Mode3::Answers, Mode3::AnswersNothing,
                                           Mode3::AnswersFailure),
                         [](const auto &Info) { return std::string(Mode3Name(Info.param)); });

// ---- After a good Start: the console's switch.

struct SwitchCase {
  const char *Name;
  Mode3 Form;
  // Somebody put the adapter in a graphics mode after the console started.
  bool GraphicsMeanwhile;
  EFI_STATUS Expected;
};

class ConsoleSwitchTest : public MiniPortReachesTextFixture,
                          public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(ConsoleSwitchTest, SucceedsOnlyWhereTheAdapterShowsText) {
  const SwitchCase &Case = GetParam();
  Boot(OtherDisplay);
  ASSERT_EQ(Sim.Connect(Controller), EFI_SUCCESS);
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = TextOut();
  ASSERT_NE(Out, nullptr);
  ASSERT_EQ(Out->Mode->Mode, 0);
  if (Case.GraphicsMeanwhile) LeaveAdapterInGraphics();
  MeetMode3Request(Case.Form);

  EXPECT_EQ(Out->SetMode(Out, 1), Case.Expected) << Case.Name;

  if (Case.Expected == EFI_SUCCESS) {
    // The switch took (or the adapter already showed text): 80x50 drawn where it shows.
    EXPECT_EQ(Out->Mode->Mode, 1) << Case.Name;
    EXPECT_FALSE(AdapterShowsGraphics()) << Case.Name;
    EXPECT_EQ(Text.Rows(), 50u) << Case.Name;
  } else {
    // The console keeps its mode and reports the failure; the adapter is as it was.
    EXPECT_EQ(Out->Mode->Mode, 0) << Case.Name;
    EXPECT_TRUE(AdapterShowsGraphics()) << Case.Name;
  }
  EXPECT_EQ(Sim.Disconnect(Controller), EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Switches, ConsoleSwitchTest,
    ::testing::Values(
        SwitchCase{"answers", Mode3::Answers, true, EFI_SUCCESS},
        SwitchCase{"answers_nothing_graphics_meanwhile", Mode3::AnswersNothing, true,
                   EFI_DEVICE_ERROR},
        SwitchCase{"answers_failure_graphics_meanwhile", Mode3::AnswersFailure, true,
                   EFI_DEVICE_ERROR},
        // Start left the adapter in text: a failed request leaves it there, and the
        // switch to 80x50 (the font load) goes on.
        SwitchCase{"answers_nothing_still_text", Mode3::AnswersNothing, false, EFI_SUCCESS},
        SwitchCase{"answers_failure_still_text", Mode3::AnswersFailure, false, EFI_SUCCESS}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// ---- An adapter without the VGA's registers (its ports not decoded, reading all ones),
// whose BIOS has no text mode: it takes the mode 3 request and does nothing.

class NoVgaRegistersTest : public sim::PlatformTest {
 protected:
  void SetUp() override {
    gServiceGlobals = {};
    Image = Sim.CreateImageHandle();
    Bios.Install(Sim);
    Adapter.SetClassCode(0x03, 0x80);
    Controller = Adapter.Install(Sim);
    ASSERT_EQ(VideoDriverEntry(Image, Sim.SystemTable()), EFI_SUCCESS);
  }
  void TearDown() override {
    PlatformTest::TearDown();
    gServiceGlobals = {};
  }

  sim::LegacyBios Bios;
  sim::PciController Adapter;
  EFI_HANDLE Image = nullptr;
  EFI_HANDLE Controller = nullptr;
};

TEST_F(NoVgaRegistersTest, StartFailsCleanlyAndConnectLeavesNothing) {
  Bios.Video().SetHandler(0x00, [](EFI_IA32_REGISTER_SET &) {});
  Adapter.EnabledAttributes = EFI_PCI_IO_ATTRIBUTE_MEMORY;
  const auto HandlesBefore = Sim.Handles().AllHandles();
  const auto PoolBefore = Sim.Boot().LivePool().size();
  const auto PagesBefore = Sim.Boot().LivePages().size();

  EXPECT_EQ(VideoDriverBinding.Start(&VideoDriverBinding, Controller, nullptr), EFI_DEVICE_ERROR);

  EXPECT_EQ(Bios.AxSequence().back(), 0x0083);
  EXPECT_FALSE(Sim.Handles().HasProtocol(Controller, gEfiVgaMiniPortProtocolGuid));
  EXPECT_EQ(Sim.Handles().AllHandles(), HandlesBefore);
  EXPECT_TRUE(Sim.Handles().Opens(Controller, gEfiPciIoProtocolGuid).empty());
  EXPECT_EQ(Adapter.EnabledAttributes, EFI_PCI_IO_ATTRIBUTE_MEMORY);
  EXPECT_EQ(Sim.Boot().LivePool().size(), PoolBefore);
  EXPECT_EQ(Sim.Boot().LivePages().size(), PagesBefore);

  (void)Sim.Connect(Controller);
  EXPECT_TRUE(Sim.Handles().DriversManaging(Controller).empty());
  EXPECT_FALSE(Sim.Handles().HasProtocol(Controller, gEfiSimpleTextOutProtocolGuid));
}

}  // namespace
}  // namespace video_binding
