// A platform for the video driver's binding: the image loaded (entry point run), a
// compatibility layer whose video BIOS answers what the VGA models offer, and one PCI
// function whose class code each test chooses.
// Each test file names its own suites by one-line subclasses of VideoBindingFixture.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "LegacyBios.h"
#include "PciController.h"
#include "Platform.h"
#include "VgaPlanes.h"
#include "VgaTextScreen.h"
#include "VideoDriver.h"

namespace video_binding {

struct ClassCode {
  UINT8 Base;
  UINT8 Sub;
  UINT8 Interface;
};

class VideoBindingFixture : public sim::PlatformTest {
 protected:
  void SetUp() override {
    // Each test is a fresh boot: the image records the new platform's tables.
    gServiceGlobals = {};
    Image = Sim.CreateImageHandle();
    Planes.Attach(Sim);
    Planes.AnswerModeSet(Bios.Video());
    Text.AnswerVideoBios(Bios.Video(), Planes);
  }
  void TearDown() override {
    PlatformTest::TearDown();
    gServiceGlobals = {};
  }

  EFI_STATUS RunEntry() { return VideoDriverEntry(Image, Sim.SystemTable()); }

  // Legacy BIOS present, the controller published, the image loaded.
  void Boot(ClassCode Class, bool WithLegacyBios = true) {
    if (WithLegacyBios) Bios.Install(Sim);
    Pci.SetClassCode(Class.Base, Class.Sub, Class.Interface);
    Controller = Pci.Install(Sim);
    ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  }

  // The video driver's binding as the dispatcher finds it on the image handle.
  EFI_DRIVER_BINDING_PROTOCOL *Binding() {
    return static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(
        Sim.Handles().Interface(Image, gEfiDriverBindingProtocolGuid));
  }
  EFI_STATUS Supported() { return Binding()->Supported(Binding(), Controller, nullptr); }
  EFI_STATUS Start(EFI_DEVICE_PATH_PROTOCOL *Remaining = nullptr) {
    return Binding()->Start(Binding(), Controller, Remaining);
  }
  EFI_STATUS Stop(std::vector<EFI_HANDLE> Children = {}) {
    return Binding()->Stop(Binding(), Controller, Children.size(),
                           Children.empty() ? nullptr : Children.data());
  }

  std::vector<EFI_HANDLE> GraphicsHandles() {
    return Sim.Handles().HandlesWith(gEfiGraphicsOutputProtocolGuid);
  }
  std::vector<sim::OpenRecord> PciIoOpens() {
    return Sim.Handles().Opens(Controller, gEfiPciIoProtocolGuid);
  }
  EFI_VGA_MINI_PORT_PROTOCOL *MiniPort() {
    return static_cast<EFI_VGA_MINI_PORT_PROTOCOL *>(
        Sim.Handles().Interface(Controller, gEfiVgaMiniPortProtocolGuid));
  }

  // What a failed Start must leave as it found it: the handles, the driver's memory and
  // the attributes the controller had.
  struct FoundState {
    std::vector<EFI_HANDLE> Handles;
    size_t Pool;
    size_t Pages;
    UINT64 Attributes;
  };
  FoundState Found() {
    return {Sim.Handles().AllHandles(), Sim.Boot().LivePool().size(),
            Sim.Boot().LivePages().size(), Pci.EnabledAttributes};
  }
  // Nothing of the driver's on the controller: no mini port, no graphics child, no open of
  // the PCI I/O, and the state it found.
  void ExpectNothingLeft(const FoundState &Before) {
    EXPECT_EQ(MiniPort(), nullptr);
    EXPECT_TRUE(GraphicsHandles().empty());
    EXPECT_EQ(Sim.Handles().AllHandles(), Before.Handles);
    EXPECT_TRUE(PciIoOpens().empty());
    EXPECT_EQ(Pci.EnabledAttributes, Before.Attributes);
    EXPECT_EQ(Sim.Boot().LivePool().size(), Before.Pool);
    EXPECT_EQ(Sim.Boot().LivePages().size(), Before.Pages);
  }

  sim::LegacyBios Bios;
  sim::PciController Pci;
  sim::VgaPlanes Planes;
  sim::VgaTextScreen Text{Sim};
  EFI_HANDLE Image = nullptr;
  EFI_HANDLE Controller = nullptr;
};

// Controllers of these classes end with graphics (the planar fallback) or a mini port
// when the video BIOS offers no VBE.
inline constexpr ClassCode VgaDisplay = {0x03, 0x00, 0x00};
inline constexpr ClassCode OldVga = {0x00, 0x01, 0x00};
inline constexpr ClassCode OtherDisplay = {0x03, 0x80, 0x00};
inline constexpr ClassCode Display8514 = {0x03, 0x00, 0x01};

}  // namespace video_binding
