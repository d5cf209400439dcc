// What a started controller keeps allocated: only what the path it ended on uses. The
// text console path keeps the two records and nothing of the graphics attempts before
// it; the planar path keeps no page below 1 MiB.
#include <algorithm>
#include <optional>
#include <vector>

#include "EdidBuilder.h"
#include "TextConsole.h"
#include "VbeBios.h"
#include "VideoBindingFixture.h"

namespace video_binding {
namespace {

UINTN LivePoolBytes(sim::Platform &Sim) {
  UINTN Total = 0;
  for (const sim::PoolAllocation &A : Sim.Boot().LivePool()) Total += A.Size;
  return Total;
}

struct KeptCase {
  const char *Name;
  ClassCode Class;
  bool WithVbe;      // 4F00 answered with an EDID, but no mode the driver can use
  bool RefuseMode12;  // the BIOS has no planar mode
  bool TextPath;      // the controller ends with the mini port and the text console
};

class KeptMemoryTest : public VideoBindingFixture,
                       public ::testing::WithParamInterface<KeptCase> {};

TEST_P(KeptMemoryTest, OnlyWhatThePathTakenUsesStaysAllocated) {
  const KeptCase &C = GetParam();
  std::optional<sim::VbeBios> Vbe;
  if (C.WithVbe) {
    Vbe.emplace(Bios.Video());
    Vbe->Modes = {sim::DirectColourMode(0x111, 640, 480, 16)};  // no 24- or 32-bit mode
    Vbe->Edid = sim::EdidBuilder().Established(0x21, 0x08, 0x00).Build();
  }
  if (C.RefuseMode12) Bios.Video().SetAxHandler(0x0012, nullptr);
  Boot(C.Class);
  const UINTN Before = LivePoolBytes(Sim);
  ASSERT_EQ(Sim.Connect(Controller), EFI_SUCCESS);

  EXPECT_TRUE(Sim.Boot().LivePages().empty()) << "the page below 1 MiB serves only VBE";
  if (C.TextPath) {
    ASSERT_TRUE(Sim.Handles().HasProtocol(Controller, gEfiSimpleTextOutProtocolGuid));
    EXPECT_EQ(LivePoolBytes(Sim) - Before, sizeof(VideoDevice) + sizeof(TextConsoleDevice))
        << "no planar shadow, scan line, mode table or EDID beside the two records";
  } else {
    ASSERT_EQ(GraphicsHandles().size(), 1u);
    auto *Edid = static_cast<EFI_EDID_PROTOCOL *>(
        Sim.Handles().Interface(GraphicsHandles()[0], gEfiEdidDiscoveredProtocolGuid));
    EXPECT_EQ(Edid->SizeOfEdid, C.WithVbe ? 128u : 0u) << "an EDID read stays with the child";
  }
  ASSERT_EQ(Sim.Disconnect(Controller), EFI_SUCCESS);
}

const KeptCase KeptCases[] = {
    {"VgaWithoutMode12", VgaDisplay, false, true, true},
    {"NotVgaCompatible", OtherDisplay, false, false, true},
    {"VbeWithEdidButNoModeThenText", OtherDisplay, true, false, true},
    {"Planar", VgaDisplay, false, false, false},
    {"VbeWithEdidButNoModeThenPlanar", VgaDisplay, true, false, false},
};

INSTANTIATE_TEST_SUITE_P(Paths, KeptMemoryTest, ::testing::ValuesIn(KeptCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace video_binding
