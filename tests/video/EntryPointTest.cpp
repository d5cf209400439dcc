// The image's entry point: what it leaves in the handle database.
#include "ConsoleDriver.h"
#include "Protocol/SimpleTextOutput.h"
#include "VideoBindingFixture.h"

namespace video_binding {
namespace {

using sim::Service;

class EntryPointTest : public VideoBindingFixture {
 protected:
  // Handles carrying a driver binding other than the image handle.
  std::vector<EFI_HANDLE> OtherBindingHandles() {
    std::vector<EFI_HANDLE> Result;
    for (EFI_HANDLE H : Sim.Handles().HandlesWith(gEfiDriverBindingProtocolGuid))
      if (H != Image) Result.push_back(H);
    return Result;
  }
};

TEST_F(EntryPointTest, InstallsVideoBindingAndNameOnImageAndConsoleBindingOnItsOwnHandle) {
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);

  auto *Video = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(
      Sim.Handles().Interface(Image, gEfiDriverBindingProtocolGuid));
  ASSERT_NE(Video, nullptr);
  EXPECT_EQ(Video->Version, 0x24u);
  EXPECT_EQ(Video->ImageHandle, Image);
  EXPECT_EQ(Video->DriverBindingHandle, Image);
  EXPECT_EQ(Video->Supported, &VideoSupported);
  EXPECT_EQ(Video->Start, &VideoStart);
  EXPECT_EQ(Video->Stop, &VideoStop);

  auto *Name = static_cast<EFI_COMPONENT_NAME_PROTOCOL *>(
      Sim.Handles().Interface(Image, gEfiComponentNameProtocolGuid));
  ASSERT_NE(Name, nullptr);
  EXPECT_STREQ(Name->SupportedLanguages, "eng");

  auto Others = OtherBindingHandles();
  ASSERT_EQ(Others.size(), 1u);
  auto *Console = static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(
      Sim.Handles().Interface(Others[0], gEfiDriverBindingProtocolGuid));
  EXPECT_EQ(Console, &ConsoleDriverBinding);
  EXPECT_EQ(Console->Version, 0x10u);
  EXPECT_EQ(Console->ImageHandle, Image);
  EXPECT_EQ(Console->DriverBindingHandle, Others[0]);
  EXPECT_EQ(Sim.Handles().Protocols(Others[0]).size(), 1u) << "the console has no component name";
}

// The entry point looks up its loaded image, then installs the video binding, its
// component name and the console binding, in that order. The firmware frees an image
// whose entry point fails, so nothing of a failed entry may stay installed; the console
// failing alone leaves the video driver as it is.
struct EntryFailureCase {
  const char *Name;
  Service Failing;
  UINTN Nth;
  EFI_STATUS Expected;
  bool VideoBinding;
  bool ComponentName;
  bool ConsoleBinding;
};

TEST_F(EntryPointTest, AFailedEntryLeavesNothingInstalled) {
  const EntryFailureCase Cases[] = {
      {"loaded image not found", Service::HandleProtocol, 1, EFI_UNSUPPORTED, false, false, false},
      {"video binding refused", Service::InstallMultipleProtocolInterfaces, 1, EFI_DEVICE_ERROR,
       false, false, false},
      {"component name refused", Service::InstallMultipleProtocolInterfaces, 2, EFI_DEVICE_ERROR,
       false, false, false},
      {"console binding refused", Service::InstallMultipleProtocolInterfaces, 3, EFI_SUCCESS, true,
       true, false},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    sim::Platform Fresh;  // the current platform until the end of this case
    gServiceGlobals = {};
    EFI_HANDLE FreshImage = Fresh.CreateImageHandle();
    Fresh.Boot().FailCall(Case.Failing, Case.Nth, Case.Expected == EFI_SUCCESS ? EFI_DEVICE_ERROR
                                                                              : Case.Expected);

    EXPECT_EQ(VideoDriverEntry(FreshImage, Fresh.SystemTable()), Case.Expected);

    EXPECT_EQ(Fresh.Handles().HasProtocol(FreshImage, gEfiDriverBindingProtocolGuid), Case.VideoBinding);
    EXPECT_EQ(Fresh.Handles().HasProtocol(FreshImage, gEfiComponentNameProtocolGuid), Case.ComponentName);
    bool ConsoleFound = false;
    for (EFI_HANDLE H : Fresh.Handles().HandlesWith(gEfiDriverBindingProtocolGuid))
      if (Fresh.Handles().Interface(H, gEfiDriverBindingProtocolGuid) == &ConsoleDriverBinding)
        ConsoleFound = true;
    EXPECT_EQ(ConsoleFound, Case.ConsoleBinding);
    gServiceGlobals = {};
  }
}

// Without the console's binding the video driver still takes a controller, and the
// mini port it publishes is there for another driver's console.
TEST_F(EntryPointTest, WithoutTheConsoleBindingTheVideoDriverStillWorks) {
  Sim.Boot().FailCall(Service::InstallMultipleProtocolInterfaces, 3, EFI_DEVICE_ERROR);
  Boot(OtherDisplay);
  ASSERT_EQ(ConsoleDriverBinding.DriverBindingHandle, nullptr);

  EXPECT_EQ(Sim.Connect(Controller), EFI_SUCCESS);

  EXPECT_TRUE(Sim.Handles().HasProtocol(Controller, gEfiVgaMiniPortProtocolGuid));
  EXPECT_FALSE(Sim.Handles().HasProtocol(Controller, gEfiSimpleTextOutProtocolGuid));
  EXPECT_NE(Sim.LoadedImage(Image)->Unload, nullptr);
  EXPECT_EQ(Sim.BootServicesTable()->UnloadImage(Image), EFI_SUCCESS);
  EXPECT_FALSE(Sim.Handles().HasProtocol(Controller, gEfiVgaMiniPortProtocolGuid));
}

}  // namespace
}  // namespace video_binding
