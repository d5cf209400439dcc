// The image's entry point: what it leaves in the handle database.
#include "ConsoleDriver.h"
#include "SpinePlatform.h"

namespace spine {
namespace {

using sim::Service;

class SpineEntry : public SpineTest {
 protected:
  // Handles carrying a driver binding other than the image handle.
  std::vector<EFI_HANDLE> OtherBindingHandles() {
    std::vector<EFI_HANDLE> Result;
    for (EFI_HANDLE H : Sim.Handles().HandlesWith(gEfiDriverBindingProtocolGuid))
      if (H != Image) Result.push_back(H);
    return Result;
  }
};

TEST_F(SpineEntry, InstallsVideoBindingAndNameOnImageAndConsoleBindingOnItsOwnHandle) {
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

// The installs happen in this order: video binding, its component name, console binding.
struct EntryFailureCase {
  const char *Name;
  UINTN FailingInstall;
  EFI_STATUS Expected;
  bool VideoBinding;
  bool ComponentName;
  bool ConsoleBinding;
};

TEST_F(SpineEntry, ReturnsTheVideoDriversInstallStatus) {
  const EntryFailureCase Cases[] = {
      {"video binding refused", 1, EFI_DEVICE_ERROR, false, false, true},
      {"component name refused", 2, EFI_DEVICE_ERROR, true, false, true},
      {"console binding refused", 3, EFI_SUCCESS, true, true, false},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    sim::Platform Fresh;  // the current platform until the end of this case
    gServiceGlobals = {};
    EFI_HANDLE FreshImage = Fresh.CreateImageHandle();
    Fresh.Boot().FailCall(Service::InstallMultipleProtocolInterfaces, Case.FailingInstall,
                          EFI_DEVICE_ERROR);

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

}  // namespace
}  // namespace spine
