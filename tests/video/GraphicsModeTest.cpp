// QueryMode and SetMode of the graphics output protocol on a mode table arranged by the
// test, against the VBE BIOS model (and, for the planar entry, a bare INT 10h log).
#include <cstring>
#include <vector>

#include "VbeTestRig.h"

namespace vbe_test {
namespace {


VideoModeEntry PlanarEntry() {
  VideoModeEntry E{};
  E.VbeModeNumber = 0x12;
  E.BytesPerScanLine = 640;
  E.FrameBufferBase = 0xA0000;
  E.FrameBufferSize = 0;
  E.HorizontalResolution = 640;
  E.VerticalResolution = 480;
  E.RefreshRate = 60;
  E.BitsPerPixel = 4;
  E.PixelFormat = PixelBltOnly;
  return E;
}

class GraphicsModeTest : public VbeRig {
 protected:
  void SetUp() override {
    VbeRig::SetUp();
    Vbe.Modes = {sim::DirectColourMode(0x141, 16, 8, 32), sim::DirectColourMode(0x112, 12, 6, 24)};
    Vbe.Modes[1].BytesPerScanLine = 40;  // padded rows
    // What the BIOS leaves on the screen after a switch: a pattern the shadow must copy.
    Vbe.AfterSwitch = [](UINT8 *Fb, const sim::VbeModeSpec &M) {
      for (UINTN I = 0; I < M.FrameBytes(); ++I) Fb[I] = static_cast<UINT8>(I * 7 + M.Number);
    };
  }

  // Two VBE modes (32 and 24 bits per pixel) and the planar mode.
  void BuildStandardTable() {
    BuildTable({LinearEntry(Vbe.Modes[0], Vbe.FrameBufferAddress()),
                LinearEntry(Vbe.Modes[1], Vbe.FrameBufferAddress(), sim::VbeLayoutRGB888, PixelBitMask), PlanarEntry()});
  }

  std::vector<UINT8> InfoBytes() const {
    const auto *B = reinterpret_cast<const UINT8 *>(Device->GraphicsOutput.Mode->Info);
    return {B, B + InfoSize};
  }

  void ExpectInfo(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &Info, const VideoModeEntry &E,
                  UINT32 PixelsPerScanLine, const char *Case) {
    SCOPED_TRACE(Case);
    EXPECT_EQ(Info.Version, 0u);
    EXPECT_EQ(Info.HorizontalResolution, E.HorizontalResolution);
    EXPECT_EQ(Info.VerticalResolution, E.VerticalResolution);
    EXPECT_EQ(Info.PixelFormat, E.PixelFormat);
    EXPECT_EQ(std::memcmp(&Info.PixelInformation, &E.PixelBitMask, sizeof(EFI_PIXEL_BITMASK)), 0);
    EXPECT_EQ(Info.PixelsPerScanLine, PixelsPerScanLine);
  }
};

TEST_F(GraphicsModeTest, QueryModeBeforeAnyModeIsNotStartedWhateverTheArguments) {
  BuildStandardTable();
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = nullptr;
  UINTN Size = 0;
  struct Case {
    const char *Name;
    UINT32 Mode;
    UINTN *SizeOfInfo;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info;
  } Cases[] = {
      {"valid arguments", 0, &Size, &Info},
      {"null Info", 0, &Size, nullptr},
      {"null SizeOfInfo", 0, nullptr, &Info},
      {"both null", 0, nullptr, nullptr},
      {"mode beyond MaxMode", 99, &Size, &Info},
  };
  for (const Case &C : Cases)
    EXPECT_EQ(Gop()->QueryMode(Gop(), C.Mode, C.SizeOfInfo, C.Info), EFI_NOT_STARTED) << C.Name;
  EXPECT_EQ(Info, nullptr);
  EXPECT_EQ(Size, 0u);
  EXPECT_TRUE(Int86Calls().empty());
}

TEST_F(GraphicsModeTest, NullThisIsAnInvalidParameter) {
  BuildStandardTable();
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = nullptr;
  UINTN Size = 0;
  EXPECT_EQ(GraphicsQueryMode(nullptr, 0, &Size, &Info), EFI_INVALID_PARAMETER);
  EXPECT_EQ(GraphicsSetMode(nullptr, 0), EFI_INVALID_PARAMETER);
}

TEST_F(GraphicsModeTest, SettingAVbeModeCallsSetModeWithLinearBitAndZeroedCrtcBlock) {
  BuildStandardTable();
  // Leftovers of an earlier request where the CRTC block goes.
  std::memset(Device->VbeCrtcInfo, 0xEE, 128);
  ASSERT_EQ(Gop()->SetMode(Gop(), 0), EFI_SUCCESS);

  ASSERT_EQ(Int86Calls().size(), 1u);
  const EFI_IA32_REGISTER_SET &In = Int86Calls()[0].Before;
  EXPECT_EQ(Int86Calls()[0].Interrupt, 0x10);
  EXPECT_EQ(In.X.AX, 0x4F02);
  EXPECT_EQ(In.X.BX, 0x4141);
  EXPECT_EQ(In.X.CX, 0);
  EXPECT_EQ(In.X.DX, 0);
  const EFI_PHYSICAL_ADDRESS Crtc = LowMemory() + 0x300;
  EXPECT_EQ(sim::LowMemory::SegmentOffset(In.X.ES, In.X.DI), Crtc);
  EXPECT_EQ(In.X.ES, (Crtc >> 4) & 0xF000);
  EXPECT_EQ(In.X.DI, Crtc & 0xFFFF);
  ASSERT_EQ(Vbe.SetModeCalls().size(), 1u);
  EXPECT_EQ(Vbe.SetModeCalls()[0].Crtc, std::vector<UINT8>(59, 0)) << "the BIOS saw the CRTC block";
  EXPECT_EQ(reinterpret_cast<UINT8 *>(Device->VbeCrtcInfo)[59], 0xEE) << "only 59 bytes are cleared";
  EXPECT_EQ(Vbe.CurrentMode(), 0x141);
}

TEST_F(GraphicsModeTest, SetModeFillsModeRecordBuffersAndShadowFromTheScreen) {
  BuildStandardTable();
  ASSERT_EQ(Gop()->SetMode(Gop(), 1), EFI_SUCCESS);
  const VideoModeEntry &E = Device->ModeTable[1];
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode = Gop()->Mode;
  EXPECT_EQ(Mode->Mode, 1u);
  EXPECT_EQ(Mode->MaxMode, 3u);
  EXPECT_EQ(Mode->SizeOfInfo, InfoSize);
  EXPECT_EQ(Mode->FrameBufferBase, Vbe.FrameBufferAddress());
  EXPECT_EQ(Mode->FrameBufferSize, 0x1000000u);
  ExpectInfo(*Mode->Info, E, 40 * 8 / 24, "Mode.Info of the 24-bit mode");
  EXPECT_FALSE(Device->ModeNotSet);

  EXPECT_EQ(PoolSize(Device->ScanLineBuffer), 40u + ScanLineSlack);
  EXPECT_EQ(PoolSize(Device->FrameBufferShadow), 40u * 6);
  EXPECT_EQ(Device->PlanarShadow, nullptr);
  EXPECT_EQ(std::memcmp(Device->FrameBufferShadow, Vbe.FrameBuffer(), 40 * 6), 0)
      << "the shadow starts as the screen the switch left";
}

TEST_F(GraphicsModeTest, QueryModeAndSetModeDescribeAnEntryAlike) {
  BuildStandardTable();
  ASSERT_EQ(Gop()->SetMode(Gop(), 0), EFI_SUCCESS);
  for (UINT32 M = 0; M < 2; ++M) {
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = nullptr;
    UINTN Size = 0;
    ASSERT_EQ(Gop()->QueryMode(Gop(), M, &Size, &Info), EFI_SUCCESS);
    EXPECT_EQ(Size, InfoSize);
    ASSERT_NE(PoolSize(Info), 0u) << "the record comes from pool";
    ASSERT_EQ(Gop()->SetMode(Gop(), M), EFI_SUCCESS);
    EXPECT_EQ(std::memcmp(Info, Gop()->Mode->Info, InfoSize), 0) << "mode " << M;
    ASSERT_EQ(Sim.Boot().FreePool(Info), EFI_SUCCESS);
  }
}

TEST_F(GraphicsModeTest, A24BitModeOf960BytesPerLineHas320PixelsPerLine) {
  sim::VbeModeSpec Spec = sim::DirectColourMode(0x112, 300, 4, 24);
  Spec.BytesPerScanLine = 960;
  Vbe.Modes = {Spec};
  BuildTable({LinearEntry(Spec, Vbe.FrameBufferAddress(), sim::VbeLayoutRGB888, PixelBitMask)});
  ASSERT_EQ(Gop()->SetMode(Gop(), 0), EFI_SUCCESS);
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = nullptr;
  UINTN Size = 0;
  ASSERT_EQ(Gop()->QueryMode(Gop(), 0, &Size, &Info), EFI_SUCCESS);
  EXPECT_EQ(Info->PixelsPerScanLine, 320u);
  EXPECT_EQ(Gop()->Mode->Info->PixelsPerScanLine, 320u);
  ASSERT_EQ(Sim.Boot().FreePool(Info), EFI_SUCCESS);
}

TEST_F(GraphicsModeTest, ModeNumberLimitsAndNullArgumentsAfterAModeIsSet) {
  BuildStandardTable();
  ASSERT_EQ(Gop()->SetMode(Gop(), 0), EFI_SUCCESS);
  const std::vector<UINT8> Before = InfoBytes();
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = nullptr;
  UINTN Size = 0;
  EXPECT_EQ(Gop()->QueryMode(Gop(), 3, &Size, &Info), EFI_INVALID_PARAMETER) << "MaxMode";
  EXPECT_EQ(Gop()->QueryMode(Gop(), 0xFFFFFFFF, &Size, &Info), EFI_INVALID_PARAMETER) << "0xFFFFFFFF";
  EXPECT_EQ(Gop()->QueryMode(Gop(), 0, &Size, nullptr), EFI_INVALID_PARAMETER) << "null Info";
  EXPECT_EQ(Gop()->QueryMode(Gop(), 0, nullptr, &Info), EFI_INVALID_PARAMETER) << "null SizeOfInfo";
  EXPECT_EQ(Gop()->SetMode(Gop(), 3), EFI_UNSUPPORTED) << "MaxMode";
  EXPECT_EQ(Gop()->SetMode(Gop(), 0xFFFF), EFI_UNSUPPORTED) << "the no-mode marker";
  EXPECT_EQ(Info, nullptr);
  EXPECT_EQ(Size, 0u);
  EXPECT_EQ(Gop()->Mode->Mode, 0u);
  EXPECT_EQ(InfoBytes(), Before);
  EXPECT_EQ(Int86Calls().size(), 1u);
}

TEST_F(GraphicsModeTest, SettingTheCurrentModeAgainDoesNothing) {
  BuildStandardTable();
  ASSERT_EQ(Gop()->SetMode(Gop(), 0), EFI_SUCCESS);
  // Something drawn since: the screen must keep it.
  std::memset(Vbe.FrameBuffer(), 0x5A, 64);
  UINT8 *ScanLine = Device->ScanLineBuffer;
  UINT8 *Shadow = Device->FrameBufferShadow;
  const std::vector<UINT8> ShadowBefore(Shadow, Shadow + 16 * 4 * 8);
  const UINTN Allocations = Sim.Boot().Calls(sim::Service::AllocatePool);
  const UINTN Frees = Sim.Boot().Calls(sim::Service::FreePool);
  const UINTN Copies = Sim.Boot().Calls(sim::Service::CopyMem);
  const UINTN Sets = Sim.Boot().Calls(sim::Service::SetMem);

  EXPECT_EQ(Gop()->SetMode(Gop(), 0), EFI_SUCCESS);

  EXPECT_EQ(Int86Calls().size(), 1u) << "no INT 10h for the current mode";
  EXPECT_EQ(Device->ScanLineBuffer, ScanLine);
  EXPECT_EQ(Device->FrameBufferShadow, Shadow);
  EXPECT_EQ(std::vector<UINT8>(Shadow, Shadow + ShadowBefore.size()), ShadowBefore);
  EXPECT_EQ(Sim.Boot().Calls(sim::Service::AllocatePool), Allocations);
  EXPECT_EQ(Sim.Boot().Calls(sim::Service::FreePool), Frees);
  EXPECT_EQ(Sim.Boot().Calls(sim::Service::CopyMem), Copies);
  EXPECT_EQ(Sim.Boot().Calls(sim::Service::SetMem), Sets);
  EXPECT_EQ(Vbe.FrameBuffer()[0], 0x5A);
}

TEST_F(GraphicsModeTest, RefusedVbeSwitchIsADeviceErrorAndKeepsTheModeRecord) {
  BuildStandardTable();
  Vbe.RefuseSetMode = {0x112};
  struct Case {
    const char *Name;
    bool ModeSetFirst;
  } Cases[] = {{"before any mode", false}, {"after mode 0", true}};
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    if (C.ModeSetFirst) ASSERT_EQ(Gop()->SetMode(Gop(), 0), EFI_SUCCESS);
    const UINT32 ModeBefore = Gop()->Mode->Mode;
    const BOOLEAN NotSetBefore = Device->ModeNotSet;
    const std::vector<UINT8> InfoBefore = InfoBytes();
    const EFI_PHYSICAL_ADDRESS BaseBefore = Gop()->Mode->FrameBufferBase;

    EXPECT_EQ(Gop()->SetMode(Gop(), 1), EFI_DEVICE_ERROR);

    EXPECT_EQ(Vbe.SetModeCalls().back().Bx, 0x4112);
    EXPECT_EQ(Gop()->Mode->Mode, ModeBefore);
    EXPECT_EQ(InfoBytes(), InfoBefore);
    EXPECT_EQ(Gop()->Mode->FrameBufferBase, BaseBefore);
    EXPECT_EQ(Device->ModeNotSet, NotSetBefore);
    // The buffers of the failed mode stay with the record until the next switch.
    EXPECT_EQ(PoolSize(Device->ScanLineBuffer), 40u + ScanLineSlack);
    EXPECT_EQ(PoolSize(Device->FrameBufferShadow), 40u * 6);
    EXPECT_EQ(Device->PlanarShadow, nullptr);
  }
}

TEST_F(GraphicsModeTest, AfterAFailedSwitchTheStillCurrentModeIsSetAnew) {
  BuildStandardTable();
  ASSERT_EQ(Gop()->SetMode(Gop(), 0), EFI_SUCCESS);
  Vbe.RefuseSetMode = {0x112};
  ASSERT_EQ(Gop()->SetMode(Gop(), 1), EFI_DEVICE_ERROR);
  ASSERT_EQ(Gop()->Mode->Mode, 0u);
  // The buffers held are mode 1's: the early exit for the current mode would keep them.
  ASSERT_EQ(Gop()->SetMode(Gop(), 0), EFI_SUCCESS);
  ASSERT_EQ(Vbe.SetModeCalls().size(), 3u);
  EXPECT_EQ(Vbe.SetModeCalls()[2].Bx, 0x4141);
  EXPECT_EQ(PoolSize(Device->ScanLineBuffer), 16u * 4 + ScanLineSlack);
  EXPECT_EQ(PoolSize(Device->FrameBufferShadow), 16u * 4 * 8);
  // From now on the early exit applies again.
  ASSERT_EQ(Gop()->SetMode(Gop(), 0), EFI_SUCCESS);
  EXPECT_EQ(Vbe.SetModeCalls().size(), 3u);
}

TEST_F(GraphicsModeTest, PlanarModeUsesVgaSetModeAndReportsABltOnlyRecord) {
  // The adapter has mode 12h: the BIOS takes the request (its data area then says 12h).
  Bios.Video().SetAxHandler(0x0012, [](EFI_IA32_REGISTER_SET &) {});
  BuildStandardTable();
  ASSERT_EQ(Gop()->SetMode(Gop(), 0), EFI_SUCCESS);
  ASSERT_EQ(Gop()->SetMode(Gop(), 2), EFI_SUCCESS);

  // The VBE switch, the planar one, and the question which mode is current.
  ASSERT_EQ(Int86Calls().size(), 3u);
  EXPECT_EQ(Int86Calls()[2].Before.X.AX, 0x0F00);
  EFI_IA32_REGISTER_SET Expected;
  std::memset(&Expected, 0, sizeof(Expected));
  Expected.X.AX = 0x0012;
  EXPECT_EQ(std::memcmp(&Int86Calls()[1].Before, &Expected, sizeof(Expected)), 0)
      << "AX 0x0012 and every other register 0";

  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode = Gop()->Mode;
  EXPECT_EQ(Mode->Mode, 2u);
  EXPECT_EQ(Mode->FrameBufferBase, 0xA0000u);
  EXPECT_EQ(Mode->FrameBufferSize, 0u);
  EXPECT_EQ(Mode->SizeOfInfo, 36u);
  EXPECT_EQ(Mode->Info->PixelFormat, PixelBltOnly);
  EXPECT_EQ(Mode->Info->HorizontalResolution, 640u);
  EXPECT_EQ(Mode->Info->VerticalResolution, 480u);
  EXPECT_EQ(Mode->Info->PixelsPerScanLine, 1280u);
  EXPECT_EQ(PoolSize(Device->ScanLineBuffer), 640u + ScanLineSlack);
  EXPECT_EQ(PoolSize(Device->PlanarShadow), 153600u);
  EXPECT_EQ(Device->FrameBufferShadow, nullptr) << "the linear mode's shadow is released";
  EXPECT_EQ(Sim.Boot().LivePool().size(), 1u + 1 + 1 + 1 + 2) << "record, table, Mode, Info, two buffers";
}

TEST_F(GraphicsModeTest, PoolExhaustionPassesTheStatusAndKeepsTheModeRecord) {
  BuildStandardTable();
  ASSERT_EQ(Gop()->SetMode(Gop(), 0), EFI_SUCCESS);
  struct Case {
    const char *Name;
    UINT32 Mode;
    UINTN FailingAllocation;  // 1: scan line, 2: shadow or planar buffer
  } Cases[] = {
      {"scan line of a VBE mode", 1, 1},
      {"shadow of a VBE mode", 1, 2},
      {"scan line of the planar mode", 2, 1},
      {"planar buffer", 2, 2},
  };
  for (const Case &C : Cases) {
    const std::vector<UINT8> InfoBefore = InfoBytes();
    const UINTN CallsBefore = Int86Calls().size();
    Sim.Boot().FailCall(sim::Service::AllocatePool, C.FailingAllocation, EFI_OUT_OF_RESOURCES);
    EXPECT_EQ(Gop()->SetMode(Gop(), C.Mode), EFI_OUT_OF_RESOURCES) << C.Name;
    Sim.Boot().ClearFailures();
    EXPECT_EQ(Int86Calls().size(), CallsBefore) << C.Name << ": no INT 10h";
    EXPECT_EQ(Gop()->Mode->Mode, 0u) << C.Name;
    EXPECT_EQ(InfoBytes(), InfoBefore) << C.Name;
  }
}

TEST_F(GraphicsModeTest, QueryModeAllocationFailurePassesTheStatusAndWritesNothing) {
  BuildStandardTable();
  ASSERT_EQ(Gop()->SetMode(Gop(), 0), EFI_SUCCESS);
  Sim.Boot().FailCall(sim::Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES);
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Sentinel =
      reinterpret_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(static_cast<UINTN>(0x1234));
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = Sentinel;
  UINTN Size = 77;
  EXPECT_EQ(Gop()->QueryMode(Gop(), 1, &Size, &Info), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Info, Sentinel);
  EXPECT_EQ(Size, 77u);
}

}  // namespace
}  // namespace vbe_test
