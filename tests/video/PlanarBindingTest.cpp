// The planar fallback as firmware meets it: the dispatcher connects a controller whose
// video BIOS has no VBE, a consumer draws through the graphics output it finds, and the
// dispatcher disconnects it again.
#include <gtest/gtest.h>

#include <algorithm>

#include "PlanarFixture.h"
#include "Protocol/SimpleTextOutput.h"
#include "VideoBindingFixture.h"

namespace planar {
namespace {

struct ControllerCase {
  const char *Name;
  video_binding::ClassCode Class;
  bool PlanarGraphics;  // VGA-compatible: the fallback; otherwise the mini port
};

class PlanarThroughDispatcher : public video_binding::VideoBindingFixture,
                                public ::testing::WithParamInterface<ControllerCase> {};

TEST_P(PlanarThroughDispatcher, EndsWithPlanarGraphicsOnlyOnVgaCompatibleControllers) {
  const ControllerCase &C = GetParam();
  Boot(C.Class);
  ASSERT_EQ(Sim.Connect(Controller), EFI_SUCCESS) << C.Name;

  if (!C.PlanarGraphics) {
    EXPECT_TRUE(GraphicsHandles().empty()) << C.Name;
    EXPECT_NE(MiniPort(), nullptr) << C.Name;
    EXPECT_TRUE(Sim.Handles().HasProtocol(Controller, gEfiSimpleTextOutProtocolGuid))
        << C.Name << ": the text console binds to the mini port";
    EXPECT_EQ(Planes.ModeSets(), 0u) << C.Name << ": no planar mode tried";
    ASSERT_EQ(Sim.Disconnect(Controller), EFI_SUCCESS) << C.Name;
    EXPECT_EQ(MiniPort(), nullptr) << C.Name;
    EXPECT_TRUE(PciIoOpens().empty()) << C.Name;
    return;
  }

  const std::vector<EFI_HANDLE> Children = GraphicsHandles();
  ASSERT_EQ(Children.size(), 1u) << C.Name;
  EXPECT_EQ(MiniPort(), nullptr) << C.Name;
  auto *Gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(
      Sim.Handles().Interface(Children[0], gEfiGraphicsOutputProtocolGuid));
  ASSERT_NE(Gop, nullptr);
  EXPECT_EQ(Planes.BiosMode(), 0x12) << C.Name;
  EXPECT_EQ(Planes.ModeSets(), 1u) << C.Name;
  EXPECT_EQ(Gop->Mode->MaxMode, 1u) << C.Name;
  EXPECT_EQ(Gop->Mode->Info->HorizontalResolution, 640u) << C.Name;
  EXPECT_EQ(Gop->Mode->Info->VerticalResolution, 480u) << C.Name;
  EXPECT_EQ(Gop->Mode->Info->PixelFormat, PixelBltOnly) << C.Name;

  // Draw: a fill, a few pixels on top of it, and read them back.
  Pixel Red = FromRgb(0xFF1010);
  ASSERT_EQ(Gop->Blt(Gop, &Red, EfiBltVideoFill, 0, 0, 10, 20, 30, 5, 0), EFI_SUCCESS);
  Pixel Dots[3] = {FromRgb(0xFFFFFF), FromRgb(0x0000FF), FromRgb(0x10FF10)};
  ASSERT_EQ(Gop->Blt(Gop, Dots, EfiBltBufferToVideo, 0, 0, 20, 22, 3, 1, 0), EFI_SUCCESS);
  for (UINTN Y = 19; Y < 26; ++Y) {
    for (UINTN X = 9; X < 41; ++X) {
      UINT8 Expected = (Y >= 20 && Y < 25 && X >= 10 && X < 40) ? 12 : 0;
      if (Y == 22 && X >= 20 && X < 23) Expected = (X == 20) ? 15 : (X == 21) ? 1 : 10;
      EXPECT_EQ(Planes.PixelIndex(X, Y), Expected) << C.Name << " (" << X << ", " << Y << ")";
    }
  }
  Pixel Back[3] = {};
  ASSERT_EQ(Gop->Blt(Gop, Back, EfiBltVideoToBltBuffer, 20, 22, 0, 0, 3, 1, 0), EFI_SUCCESS);
  EXPECT_EQ(Packed(Back[0]), 0x00FFFFFFu) << C.Name;
  EXPECT_EQ(Packed(Back[1]), 0x00000098u) << C.Name;  // index 1 reads as the palette's blue
  EXPECT_EQ(Packed(Back[2]), 0x0010FF10u) << C.Name;
  Planes.DumpScreenIfRequested(std::string("dispatcher-") + C.Name);

  // Disconnecting removes the child and gives the adapter back in text mode.
  ASSERT_EQ(Sim.Disconnect(Controller), EFI_SUCCESS) << C.Name;
  EXPECT_TRUE(GraphicsHandles().empty()) << C.Name;
  EXPECT_TRUE(PciIoOpens().empty()) << C.Name;
  EXPECT_TRUE(Text.InTextMode()) << C.Name;
  EXPECT_EQ(Text.VideoMode(), 0x03) << C.Name;
}

// A VGA-compatible adapter whose BIOS does not switch to mode 12h: the planar fallback
// gives up, and the text console gets the controller through the mini port.
class PlanarModeUnanswered : public video_binding::VideoBindingFixture {};

TEST_F(PlanarModeUnanswered, VgaAdapterEndsWithTheTextConsole) {
  Bios.Video().SetAxHandler(0x0012, nullptr);
  Boot({0x03, 0x00, 0x00});
  ASSERT_EQ(Sim.Connect(Controller), EFI_SUCCESS);

  EXPECT_TRUE(GraphicsHandles().empty());
  EXPECT_NE(MiniPort(), nullptr);
  EXPECT_TRUE(Sim.Handles().HasProtocol(Controller, gEfiSimpleTextOutProtocolGuid));
  const std::vector<UINT16> Ax = Bios.AxSequence();
  ASSERT_GE(Ax.size(), 2u);
  EXPECT_EQ(Ax[Ax.size() - 2], 0x0083) << "the console's 80x25 text mode";
  EXPECT_EQ(Ax[Ax.size() - 1], 0x1114);
  EXPECT_NE(std::find(Ax.begin(), Ax.end(), 0x0F00), Ax.end()) << "the mode switch was not checked";
  EXPECT_TRUE(Text.InTextMode());
  EXPECT_EQ(Planes.ModeSets(), 0u);
  ASSERT_EQ(Sim.Disconnect(Controller), EFI_SUCCESS);
  EXPECT_EQ(MiniPort(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Classes, PlanarThroughDispatcher,
    ::testing::Values(ControllerCase{"display_vga", video_binding::VgaDisplay, true},
                      ControllerCase{"old_vga", video_binding::OldVga, true},
                      ControllerCase{"display_other", video_binding::OtherDisplay, false},
                      ControllerCase{"display_vga_interface_1", video_binding::Display8514, false}),
    [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace planar
