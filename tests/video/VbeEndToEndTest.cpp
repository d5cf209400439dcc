// A display controller whose BIOS implements VBE, connected and disconnected through
// the driver-model dispatcher: the graphics child it gets, what the child carries, and
// that drawing through the published protocol reaches the adapter's frame buffer.
#include <cstring>
#include <vector>

#include "EdidBuilder.h"
#include "VbeBios.h"
#include "VideoBindingFixture.h"

namespace vbe_test {
namespace {

class VbeEndToEndTest : public video_binding::VideoBindingFixture {
 protected:
  void SetUp() override {
    video_binding::VideoBindingFixture::SetUp();
    Vbe.Modes = {sim::DirectColourMode(0x142, 640, 480, 32), sim::DirectColourMode(0x143, 800, 600, 32),
                 sim::DirectColourMode(0x145, 1152, 864, 32)};
  }

  EFI_HANDLE OnlyChild() {
    const std::vector<EFI_HANDLE> Children = GraphicsHandles();
    EXPECT_EQ(Children.size(), 1u);
    return Children.empty() ? nullptr : Children[0];
  }
  template <typename T>
  T *On(EFI_HANDLE Handle, const EFI_GUID &Guid) {
    return static_cast<T *>(Sim.Handles().Interface(Handle, Guid));
  }

  sim::VbeBios Vbe{Bios.Video()};
};

TEST_F(VbeEndToEndTest, ConnectPublishesAGraphicsChildAndDisconnectRemovesIt) {
  struct Case {
    const char *Name;
    bool WithEdid;
  } Cases[] = {{"without EDID", false}, {"with EDID", true}};
  const sim::EdidBlock Edid = sim::EdidBuilder().Established(0x21, 0x08, 0x00).Build();
  Boot({0x03, 0x00, 0x00});
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    if (C.WithEdid)
      Vbe.Edid = Edid;
    else
      Vbe.Edid.reset();
    ASSERT_EQ(Sim.Connect(Controller), EFI_SUCCESS);

    EFI_HANDLE Child = OnlyChild();
    ASSERT_NE(Child, nullptr);
    EXPECT_NE(Child, Controller);
    for (const EFI_GUID *Guid : {&gEfiGraphicsOutputProtocolGuid, &gEfiEdidDiscoveredProtocolGuid,
                                 &gEfiEdidActiveProtocolGuid}) {
      EXPECT_TRUE(Sim.Handles().HasProtocol(Child, *Guid));
      EXPECT_FALSE(Sim.Handles().HasProtocol(Controller, *Guid));
    }
    EXPECT_FALSE(Sim.Handles().HasProtocol(Controller, gEfiVgaMiniPortProtocolGuid));

    // Parent path without its end node, the ACPI _ADR display node, the end node.
    std::vector<UINT8> Expected = Pci.DevicePathBytes();
    Expected.resize(Expected.size() - 4);
    for (UINT8 B : {0x02, 0x03, 0x08, 0x00, 0x00, 0x01, 0x01, 0x80, 0x7F, 0xFF, 0x04, 0x00}) Expected.push_back(B);
    auto *Path = On<UINT8>(Child, gEfiDevicePathProtocolGuid);
    ASSERT_NE(Path, nullptr);
    EXPECT_EQ(std::vector<UINT8>(Path, Path + Expected.size()), Expected);

    for (const EFI_GUID *Guid : {&gEfiEdidDiscoveredProtocolGuid, &gEfiEdidActiveProtocolGuid}) {
      auto *P = On<EFI_EDID_PROTOCOL>(Child, *Guid);
      ASSERT_NE(P, nullptr);
      if (C.WithEdid) {
        ASSERT_EQ(P->SizeOfEdid, 128u);
        EXPECT_EQ(std::memcmp(P->Edid, Edid.data(), 128), 0);
      } else {
        EXPECT_EQ(P->SizeOfEdid, 0u);
        EXPECT_EQ(P->Edid, nullptr);
      }
    }

    // 800x600 is current; a fill through the protocol lands in the frame buffer.
    auto *Gop = On<EFI_GRAPHICS_OUTPUT_PROTOCOL>(Child, gEfiGraphicsOutputProtocolGuid);
    ASSERT_NE(Gop, nullptr);
    EXPECT_EQ(Gop->Mode->MaxMode, 2u) << "1152x864 is neither a default size nor in the EDID";
    EXPECT_EQ(Gop->Mode->Info->HorizontalResolution, 800u);
    EXPECT_EQ(Gop->Mode->FrameBufferBase, Vbe.FrameBufferAddress());
    EXPECT_EQ(Vbe.CurrentMode(), 0x143);
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL Colour{0x10, 0x20, 0x30, 0};
    ASSERT_EQ(Gop->Blt(Gop, &Colour, EfiBltVideoFill, 0, 0, 799, 599, 1, 1, 0), EFI_SUCCESS);
    const UINT8 *Last = Vbe.FrameBuffer() + 599 * 3200 + 799 * 4;
    EXPECT_EQ(std::vector<UINT8>(Last, Last + 4), (std::vector<UINT8>{0x10, 0x20, 0x30, 0x00}));

    ASSERT_EQ(Sim.Disconnect(Controller), EFI_SUCCESS);
    EXPECT_TRUE(GraphicsHandles().empty());
    EXPECT_TRUE(PciIoOpens().empty());
    Sim.ExpectNoLeaks();
  }
}

// Discovery switched the adapter to a VBE mode, then the child could not be published:
// Start fails, and the adapter goes back in text mode 3 with the decoding it had.
TEST_F(VbeEndToEndTest, AStartThatFailsAfterTheModeSwitchLeavesTextMode3) {
  Boot({0x03, 0x00, 0x00});
  Pci.EnabledAttributes = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY;
  Sim.Boot().FailCall(sim::Service::InstallMultipleProtocolInterfaces, 1, EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(Start(), EFI_OUT_OF_RESOURCES);

  ASSERT_FALSE(Vbe.SetModeCalls().empty());
  EXPECT_TRUE(Vbe.SetModeCalls().back().Succeeded) << "the switch happened";
  // The same two requests as at Stop: mode 3, then the ROM 8x16 font.
  const std::vector<UINT16> Ax = Bios.AxSequence();
  ASSERT_GE(Ax.size(), 2u);
  EXPECT_EQ(Ax[Ax.size() - 2], 0x0003);
  EXPECT_EQ(Ax[Ax.size() - 1], 0x1114);
  EXPECT_TRUE(Text.InTextMode());
  EXPECT_EQ(Text.VideoMode(), 0x03);
  EXPECT_EQ(Pci.EnabledAttributes, EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY);
  EXPECT_TRUE(GraphicsHandles().empty());
  EXPECT_TRUE(PciIoOpens().empty());
}

}  // namespace
}  // namespace vbe_test
