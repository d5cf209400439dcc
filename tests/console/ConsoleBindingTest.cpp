// The text console's binding: which controllers it takes, what Start leaves behind, how
// failed Starts unwind and how Stop lets go, with the firmware's dispatcher and handle
// database enforcing the open rules.
#include "ConsoleFixture.h"

namespace console_test {
namespace {

using sim::BindingCall;
using sim::Service;

class ConsoleBindingTest : public ConsoleFixture {};

TEST_F(ConsoleBindingTest, ConnectLeavesBlankWhiteScreenWithCursorHome) {
  ConnectAll();

  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = TextOut();
  const SIMPLE_TEXT_OUTPUT_MODE &Mode = *Out->Mode;
  EXPECT_EQ(Mode.MaxMode, 2);
  EXPECT_EQ(Mode.Mode, 0);
  EXPECT_EQ(Mode.Attribute, WhiteOnBlack);
  EXPECT_EQ(Mode.CursorColumn, 0);
  EXPECT_EQ(Mode.CursorRow, 0);
  EXPECT_EQ(Mode.CursorVisible, TRUE);

  // The adapter: 80x25 text, every cell a white space, cursor lines 14-15 at home.
  EXPECT_TRUE(Screen.InTextMode());
  EXPECT_EQ(Screen.Rows(), 25u);
  EXPECT_TRUE(ScreenIsAll(BlankWhite));
  EXPECT_EQ(Screen.CursorLocation(), 0);
  EXPECT_TRUE(Screen.CursorEnabled());
  EXPECT_EQ(Screen.CrtcRegister(sim::VgaTextScreen::CursorStart), 0x0E);
  EXPECT_EQ(Screen.CrtcRegister(sim::VgaTextScreen::CursorEnd), 0x0F);

  // The record behind the interface.
  const TextConsoleDevice *Device = ConsoleFromTextOutput(Out);
  EXPECT_EQ(Device->Signature, 0x43414756u);
  EXPECT_EQ(Device->Handle, Controller);
  EXPECT_EQ(Device->VgaMiniPort, MiniPort());
  EXPECT_EQ(Device->PciIo, Adapter.Protocol());
  EXPECT_EQ(Device->DevicePath, Adapter.DevicePath());
  EXPECT_EQ(Out->Mode, &Device->TextMode);
  EXPECT_NE(Sim.Boot().FindPool(Device), nullptr) << "the record is boot-services pool";
  EXPECT_EQ(Sim.Boot().FindPool(Device)->Type, EfiBootServicesData);

  // Published on the controller itself; the mini port held BY_DRIVER, PCI I/O GET_PROTOCOL.
  EXPECT_TRUE(ConsoleHoldsMiniPortByDriver());
  const auto PciOpens = ConsoleOpens(gEfiPciIoProtocolGuid);
  ASSERT_EQ(PciOpens.size(), 1u);
  EXPECT_EQ(PciOpens[0].Attributes, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
  EXPECT_TRUE(Sim.Handles().ChildrenOf(Controller, ConsoleAgent()).empty());
}

TEST_F(ConsoleBindingTest, StartSwitchesToTextMode0ClearsAndProgramsTheCursor) {
  StartVideoOnly();
  Bios.ClearLogs();
  Screen.ClearCrtcWrites();
  Screen.Fill(0x4E41);  // leftovers of whoever drew before
  Adapter.ClearCalls();

  ASSERT_EQ(StartConsole(), EFI_SUCCESS);

  // Reset's mode switch through the mini port: mode 3 keeping memory, then the 8x16 font.
  EXPECT_EQ(Bios.AxSequence(), (std::vector<UINT16>{0x0083, 0x1114}));
  // One clear after the switch, homing the cursor, then the shape over the BIOS's.
  using W = sim::VgaTextScreen::CrtcWrite;
  EXPECT_EQ(Screen.CrtcWrites(),
            (std::vector<W>{{0x0E, 0x00}, {0x0F, 0x00}, {0x0A, 0x0E}, {0x0B, 0x0F}}));
  const auto Fills = Adapter.CallsOf(sim::PciIoFunction::MemWrite);
  ASSERT_EQ(Fills.size(), 1u);
  for (const auto &Fill : Fills) {
    EXPECT_EQ(Fill.Width, EfiPciIoWidthFillUint32);
    EXPECT_EQ(Fill.Count, 1000u);
  }
  EXPECT_TRUE(ScreenIsAll(BlankWhite));
}

TEST_F(ConsoleBindingTest, ConsoleBindingIsVersion0x10OnAHandleOfItsOwn) {
  EXPECT_EQ(ConsoleDriverBinding.Version, 0x10u);
  EXPECT_EQ(ConsoleDriverBinding.ImageHandle, Image);
  EXPECT_NE(ConsoleDriverBinding.DriverBindingHandle, Image);
  EXPECT_EQ(Sim.Handles().Interface(ConsoleAgent(), gEfiDriverBindingProtocolGuid),
            &ConsoleDriverBinding);
}

TEST_F(ConsoleBindingTest, SupportedNeedsBothMiniPortAndPciIo) {
  // PCI I/O without a mini port: the adapter before the video driver started.
  EXPECT_EQ(ConsoleDriverBinding.Supported(&ConsoleDriverBinding, Controller, nullptr),
            EFI_UNSUPPORTED);

  // A mini port without PCI I/O.
  EFI_VGA_MINI_PORT_PROTOCOL Lone = {};
  EFI_HANDLE LoneHandle = Sim.Handles().Install(nullptr, gEfiVgaMiniPortProtocolGuid, &Lone);
  EXPECT_EQ(ConsoleDriverBinding.Supported(&ConsoleDriverBinding, LoneHandle, nullptr),
            EFI_UNSUPPORTED);
  EXPECT_TRUE(Sim.Handles().Opens(LoneHandle, gEfiVgaMiniPortProtocolGuid).empty());
  Sim.Handles().Uninstall(LoneHandle, gEfiVgaMiniPortProtocolGuid, &Lone);

  // Through the dispatcher neither handle gets a console.
  EXPECT_TRUE(ConsoleOpens(gEfiPciIoProtocolGuid).empty());
}

TEST_F(ConsoleBindingTest, SecondStartIsRefusedAlreadyStartedAndChangesNothing) {
  ConnectAll();
  const UINTN PoolBefore = Sim.Boot().LivePool().size();
  const auto MiniPortOpens = Sim.Handles().Opens(Controller, gEfiVgaMiniPortProtocolGuid);
  Adapter.ClearCalls();

  EXPECT_EQ(ConsoleDriverBinding.Supported(&ConsoleDriverBinding, Controller, nullptr), EFI_SUCCESS);
  EXPECT_EQ(StartConsole(), EFI_ALREADY_STARTED);

  EXPECT_EQ(Sim.Boot().LivePool().size(), PoolBefore);
  EXPECT_EQ(Sim.Handles().Opens(Controller, gEfiVgaMiniPortProtocolGuid), MiniPortOpens);
  EXPECT_TRUE(Adapter.CallsOf(sim::PciIoFunction::MemWrite).empty()) << "the screen was touched";
}

TEST_F(ConsoleBindingTest, StartWithoutDevicePathFailsBeforeOpeningAnything) {
  const UINTN AllocationsBefore = Sim.Boot().Calls(Service::AllocatePool);
  EFI_VGA_MINI_PORT_PROTOCOL PathlessMiniPort = {};
  EFI_HANDLE Pathless = Sim.Handles().Install(nullptr, gEfiPciIoProtocolGuid, Adapter.Protocol());
  Sim.Handles().Install(Pathless, gEfiVgaMiniPortProtocolGuid, &PathlessMiniPort);

  EXPECT_EQ(ConsoleDriverBinding.Start(&ConsoleDriverBinding, Pathless, nullptr), EFI_UNSUPPORTED);
  EXPECT_TRUE(Sim.Handles().Opens(Pathless, gEfiPciIoProtocolGuid).empty());
  EXPECT_TRUE(Sim.Handles().Opens(Pathless, gEfiVgaMiniPortProtocolGuid).empty());
  EXPECT_EQ(Sim.Boot().Calls(Service::AllocatePool), AllocationsBefore);

  Sim.Handles().Uninstall(Pathless, gEfiVgaMiniPortProtocolGuid, &PathlessMiniPort);
  Sim.Handles().Uninstall(Pathless, gEfiPciIoProtocolGuid, Adapter.Protocol());
}

// Start's failures after the mini port is opened: each must leave no record and no
// BY_DRIVER open behind, so that a later Start succeeds.
struct StartFailureCase {
  const char *Name;
  Service FailingService;
  EFI_STATUS Expected;
};

class ConsoleStartFailureTest : public ConsoleFixture,
                                public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(ConsoleStartFailureTest, UnwindsAndALaterStartSucceeds) {
  const StartFailureCase &Case = GetParam();
  StartVideoOnly();
  const UINTN PoolBefore = Sim.Boot().LivePool().size();

  Sim.Boot().FailCall(Case.FailingService, 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(StartConsole(), Case.Expected) << Case.Name;

  EXPECT_EQ(Sim.Boot().LivePool().size(), PoolBefore) << Case.Name << ": the record stayed";
  EXPECT_FALSE(ConsoleHoldsMiniPortByDriver()) << Case.Name;
  EXPECT_EQ(TextOut(), nullptr) << Case.Name;

  EXPECT_EQ(StartConsole(), EFI_SUCCESS) << Case.Name;
  EXPECT_NE(TextOut(), nullptr) << Case.Name;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, ConsoleStartFailureTest,
    ::testing::Values(
        StartFailureCase{"allocation", Service::AllocatePool, EFI_OUT_OF_RESOURCES},
        StartFailureCase{"install", Service::InstallMultipleProtocolInterfaces,
                         EFI_OUT_OF_RESOURCES}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A consumer of the console that holds Simple Text Output BY_DRIVER and refuses to stop
// while Refuse is set.
class Consumer {
 public:
  explicit Consumer(sim::Platform &P) : Sim(P) {
    Current = this;
    Binding = {Supported, Start, Stop, 0x1, nullptr, nullptr};
    Handle = Sim.Handles().Install(nullptr, gEfiDriverBindingProtocolGuid, &Binding);
    Binding.ImageHandle = Binding.DriverBindingHandle = Handle;
  }
  ~Consumer() {
    Sim.Handles().Uninstall(Handle, gEfiDriverBindingProtocolGuid, &Binding);
    Current = nullptr;
  }
  EFI_STATUS Take(EFI_HANDLE Controller) {
    VOID *Interface = nullptr;
    return Sim.Handles().OpenProtocol(Controller, &gEfiSimpleTextOutProtocolGuid, &Interface,
                                      Handle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  }
  bool Refuse = true;
  unsigned StopCalls = 0;

 private:
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE,
                                     EFI_DEVICE_PATH_PROTOCOL *) {
    return EFI_UNSUPPORTED;  // it only takes what a test hands it
  }
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE,
                                 EFI_DEVICE_PATH_PROTOCOL *) {
    return EFI_UNSUPPORTED;
  }
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE Controller, UINTN,
                                EFI_HANDLE *) {
    ++Current->StopCalls;
    if (Current->Refuse) return EFI_DEVICE_ERROR;
    return Current->Sim.Handles().CloseProtocol(Controller, &gEfiSimpleTextOutProtocolGuid,
                                                Current->Handle, Controller);
  }
  static inline Consumer *Current = nullptr;
  sim::Platform &Sim;
  EFI_DRIVER_BINDING_PROTOCOL Binding;
  EFI_HANDLE Handle = nullptr;
};

TEST_F(ConsoleBindingTest, StopIsRefusedWhileAConsumerHoldsTheInterface) {
  ConnectAll();
  Consumer Splitter(Sim);
  ASSERT_EQ(Splitter.Take(Controller), EFI_SUCCESS);
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = TextOut();
  const UINTN PoolBefore = Sim.Boot().LivePool().size();

  EXPECT_TRUE(EFI_ERROR(ConsoleDriverBinding.Stop(&ConsoleDriverBinding, Controller, 0, nullptr)));
  EXPECT_GE(Splitter.StopCalls, 1u) << "the firmware asks the consumer to let go";

  // Nothing released: the interface is still published and still draws.
  EXPECT_EQ(TextOut(), Out);
  EXPECT_EQ(Sim.Boot().LivePool().size(), PoolBefore);
  EXPECT_TRUE(ConsoleHoldsMiniPortByDriver());
  EXPECT_EQ(Out->OutputString(Out, u"still here"), EFI_SUCCESS);
  EXPECT_EQ(Screen.Text(), "still here");

  // Once the consumer lets go, the firmware's disconnect takes the whole stack down:
  // the consumer, then the console, then the video driver.
  Splitter.Refuse = false;
  Sim.Drivers().ClearHistory();
  EXPECT_EQ(Sim.Disconnect(Controller), EFI_SUCCESS);
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *> Stopped;
  for (const BindingCall &Call : Sim.Drivers().History())
    if (Call.Kind == BindingCall::Stop && Call.Result == EFI_SUCCESS) Stopped.push_back(Call.Binding);
  ASSERT_EQ(Stopped.size(), 3u);
  EXPECT_EQ(Stopped[1], &ConsoleDriverBinding);
  EXPECT_EQ(Stopped[2], &VideoDriverBinding);
}

TEST_F(ConsoleBindingTest, StopWhereStartNeverSucceededTouchesNothing) {
  StartVideoOnly();
  const UINTN PoolBefore = Sim.Boot().LivePool().size();
  EXPECT_EQ(ConsoleDriverBinding.Stop(&ConsoleDriverBinding, Controller, 0, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(Sim.Boot().LivePool().size(), PoolBefore);
  EXPECT_TRUE(Sim.Handles().HasProtocol(Controller, gEfiVgaMiniPortProtocolGuid));
}

TEST_F(ConsoleBindingTest, AfterStopTheMiniPortIsFreeAgain) {
  ConnectAll();
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = TextOut();
  const UINTN PoolBefore = Sim.Boot().LivePool().size();

  EXPECT_EQ(ConsoleDriverBinding.Stop(&ConsoleDriverBinding, Controller, 0, nullptr), EFI_SUCCESS);

  EXPECT_FALSE(Sim.Handles().HasProtocol(Controller, gEfiSimpleTextOutProtocolGuid));
  EXPECT_TRUE(ConsoleOpens(gEfiVgaMiniPortProtocolGuid).empty());
  EXPECT_TRUE(ConsoleOpens(gEfiPciIoProtocolGuid).empty());
  EXPECT_EQ(Sim.Boot().LivePool().size(), PoolBefore - 1);
  EXPECT_EQ(Sim.Boot().FindPool(ConsoleFromTextOutput(Out)), nullptr) << "the record was not freed";

  // Another driver can now take the mini port BY_DRIVER.
  EFI_HANDLE OtherAgent = Sim.CreateImageHandle();
  VOID *Interface = nullptr;
  EXPECT_EQ(Sim.Handles().OpenProtocol(Controller, &gEfiVgaMiniPortProtocolGuid, &Interface,
                                       OtherAgent, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  EXPECT_EQ(Interface, MiniPort());
  EXPECT_EQ(Sim.Handles().CloseProtocol(Controller, &gEfiVgaMiniPortProtocolGuid, OtherAgent,
                                        Controller),
            EFI_SUCCESS);
}

TEST_F(ConsoleBindingTest, WholeStackStopsInTheFirmwaresOrderWithoutLeaks) {
  ConnectAll();
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = TextOut();
  ASSERT_EQ(Out->OutputString(Out, u"about to go"), EFI_SUCCESS);
  Sim.Drivers().ClearHistory();
  Bios.ClearLogs();

  DisconnectAtTearDown = false;
  EXPECT_EQ(Sim.Disconnect(Controller), EFI_SUCCESS);

  // The console holds the mini port BY_DRIVER, so it is stopped first.
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *> Stopped;
  for (const BindingCall &Call : Sim.Drivers().History()) {
    ASSERT_EQ(Call.Kind, BindingCall::Stop);
    EXPECT_EQ(Call.Result, EFI_SUCCESS);
    Stopped.push_back(Call.Binding);
  }
  EXPECT_EQ(Stopped, (std::vector<EFI_DRIVER_BINDING_PROTOCOL *>{&ConsoleDriverBinding,
                                                                  &VideoDriverBinding}));

  // Only what the PCI bus driver put there is left, with nobody holding it.
  const std::vector<EFI_GUID> Left = Sim.Handles().Protocols(Controller);
  ASSERT_EQ(Left.size(), 2u);
  EXPECT_TRUE(SameGuid(Left[0], gEfiDevicePathProtocolGuid));
  EXPECT_TRUE(SameGuid(Left[1], gEfiPciIoProtocolGuid));
  EXPECT_TRUE(Sim.Handles().DriversManaging(Controller).empty());
  // The adapter goes back to 80x25 with the 8x16 font, screen cleared by the BIOS.
  EXPECT_EQ(Bios.AxSequence(), (std::vector<UINT16>{0x0003, 0x1114}));
  EXPECT_EQ(Screen.Rows(), 25u);
  EXPECT_TRUE(ScreenIsAll(sim::VgaTextScreen::PowerOnCell));
  // No leaks: checked by the fixture.
}

TEST_F(ConsoleBindingTest, ConnectAllBindsTheConsoleOnlyToTheMiniPortController) {
  EXPECT_EQ(Sim.ConnectAll(), EFI_SUCCESS);
  EXPECT_NE(TextOut(), nullptr);
  EXPECT_EQ(Sim.Handles().HandlesWith(gEfiSimpleTextOutProtocolGuid),
            (std::vector<EFI_HANDLE>{Controller}));
}

}  // namespace
}  // namespace console_test
