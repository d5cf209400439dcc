// The image's Unload, reached through the firmware's UnloadImage: every controller
// either binding manages is stopped through the dispatcher, then both bindings and the
// component name go. A controller that refuses to stop leaves the image whole.
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ConsoleDriver.h"
#include "ForeignMiniPort.h"
#include "Protocol/SimpleTextOutput.h"
#include "VbeBios.h"
#include "VideoBindingFixture.h"

namespace video_binding {
namespace {

// A consumer of one protocol, as a console splitter is of a graphics output or a text
// output: it holds it BY_DRIVER, and its Stop closes it again unless told to refuse.
// Attached by hand to one handle, or, with Binds, taking the protocol wherever a
// connect offers it.
struct Consumer {
  EFI_DRIVER_BINDING_PROTOCOL Binding{};
  EFI_HANDLE Agent = nullptr;
  const EFI_GUID *Protocol = nullptr;
  bool RefuseStop = true;
  bool Binds = false;
  UINT32 Version = 0x1;
  std::function<void()> OnStop;  // what else its Stop does before it lets go

  Consumer() = default;
  Consumer(const Consumer &) = delete;
  Consumer &operator=(const Consumer &) = delete;
  ~Consumer() { All().erase(&Binding); }

  static std::map<EFI_DRIVER_BINDING_PROTOCOL *, Consumer *> &All() {
    static std::map<EFI_DRIVER_BINDING_PROTOCOL *, Consumer *> Map;
    return Map;
  }
  static EFI_BOOT_SERVICES *Bs() { return sim::Platform::Current().BootServicesTable(); }
  static EFI_STATUS EFIAPI Supported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                     EFI_DEVICE_PATH_PROTOCOL *) {
    Consumer &C = *All().at(This);
    if (!C.Binds) return EFI_UNSUPPORTED;
    VOID *Interface = nullptr;
    EFI_STATUS Status = Bs()->OpenProtocol(Controller, C.Protocol, &Interface, C.Agent,
                                           Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(Status)) return Status;
    return Bs()->CloseProtocol(Controller, C.Protocol, C.Agent, Controller);
  }
  static EFI_STATUS EFIAPI Start(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                 EFI_DEVICE_PATH_PROTOCOL *) {
    Consumer &C = *All().at(This);
    VOID *Interface = nullptr;
    return Bs()->OpenProtocol(Controller, C.Protocol, &Interface, C.Agent, Controller,
                              EFI_OPEN_PROTOCOL_BY_DRIVER);
  }
  static EFI_STATUS EFIAPI Stop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN,
                                EFI_HANDLE *) {
    Consumer &C = *All().at(This);
    if (C.RefuseStop) return EFI_DEVICE_ERROR;
    if (C.OnStop) C.OnStop();
    return Bs()->CloseProtocol(Controller, C.Protocol, C.Agent, Controller);
  }

  // Its driver binding on a handle of its own.
  void Install(sim::Platform &Sim, const EFI_GUID &Guid) {
    All()[&Binding] = this;
    Binding = {Supported, Start, Stop, Version, nullptr, nullptr};
    Agent = Sim.Handles().Install(nullptr, gEfiDriverBindingProtocolGuid, &Binding);
    Binding.ImageHandle = Binding.DriverBindingHandle = Agent;
    Protocol = &Guid;
  }
  void Attach(sim::Platform &Sim, EFI_HANDLE On, const EFI_GUID &Guid) {
    Install(Sim, Guid);
    VOID *Interface = nullptr;
    ASSERT_EQ(Sim.BootServicesTable()->OpenProtocol(On, &Guid, &Interface, Agent, On,
                                                     EFI_OPEN_PROTOCOL_BY_DRIVER),
              EFI_SUCCESS);
  }
  void Detach(sim::Platform &Sim) {
    Sim.Handles().Uninstall(Agent, gEfiDriverBindingProtocolGuid, &Binding);
    All().erase(&Binding);
  }
  // Whether it holds its protocol of Handle BY_DRIVER.
  bool Holds(sim::Platform &Sim, EFI_HANDLE Handle) const {
    for (const sim::OpenRecord &O : Sim.Handles().Opens(Handle, *Protocol))
      if (O.AgentHandle == Agent && O.Attributes == EFI_OPEN_PROTOCOL_BY_DRIVER) return true;
    return false;
  }
};

bool Manages(sim::Platform &Sim, EFI_HANDLE Controller, EFI_HANDLE Agent) {
  const std::vector<EFI_HANDLE> Drivers = Sim.Handles().DriversManaging(Controller);
  return std::find(Drivers.begin(), Drivers.end(), Agent) != Drivers.end();
}

// The rules DisconnectController may answer by: the specification's, and OVMF's, which
// answers EFI_NOT_FOUND for a refused Stop as for a driver that was not there.
constexpr sim::DisconnectRule Ovmf = sim::DisconnectRule::NotFoundUnlessOneStopped;
constexpr sim::DisconnectRule Specification = sim::DisconnectRule::Specification;

// How a controller ends up served: a VBE graphics child, the planar graphics child, or
// the mini port with the text console on it.
struct PathCase {
  const char *Name;
  ClassCode Class;
  bool WithVbe;
  bool Graphics;
};

const PathCase PathCases[] = {
    {"VBE child", VgaDisplay, true, true},
    {"planar child", VgaDisplay, false, true},
    {"mini port and console", OtherDisplay, false, false},
};

// Each path under each rule DisconnectController may answer by.
class UnloadTest : public VideoBindingFixture,
                   public ::testing::WithParamInterface<std::tuple<PathCase, sim::DisconnectRule>> {
 protected:
  static const PathCase &Path() { return std::get<0>(GetParam()); }

  void SetUp() override {
    VideoBindingFixture::SetUp();
    Sim.Drivers().AnswerDisconnects(std::get<1>(GetParam()));
    if (Path().WithVbe) {
      Vbe.emplace(Bios.Video());
      Vbe->Modes = {sim::DirectColourMode(0x143, 800, 600, 32)};
    }
    Boot(Path().Class);
    ASSERT_EQ(Sim.Connect(Controller), EFI_SUCCESS);
    if (Path().Graphics) {
      ASSERT_EQ(GraphicsHandles().size(), 1u);
    } else {
      ASSERT_TRUE(Sim.Handles().HasProtocol(Controller, gEfiSimpleTextOutProtocolGuid));
    }
  }

  EFI_STATUS UnloadImage() { return Sim.BootServicesTable()->UnloadImage(Image); }

  // What the image published that a user reaches: a graphics child's output or the
  // controller's text output, each still drawing.
  void ExpectServing() {
    if (Path().Graphics) {
      ASSERT_EQ(GraphicsHandles().size(), 1u);
      auto *Gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(
          Sim.Handles().Interface(GraphicsHandles()[0], gEfiGraphicsOutputProtocolGuid));
      EFI_GRAPHICS_OUTPUT_BLT_PIXEL Colour{0x10, 0x20, 0x30, 0};
      EXPECT_EQ(Gop->Blt(Gop, &Colour, EfiBltVideoFill, 0, 0, 0, 0, 8, 8, 0), EFI_SUCCESS);
    } else {
      auto *Out = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(
          Sim.Handles().Interface(Controller, gEfiSimpleTextOutProtocolGuid));
      ASSERT_NE(Out, nullptr);
      EXPECT_EQ(Out->OutputString(Out, const_cast<CHAR16 *>(u"still here")), EFI_SUCCESS);
      EXPECT_EQ(Text.Cell(0, 0) & 0xFF, 's');
    }
  }

  // The video driver's opens of the controller's PCI I/O: its own and its child's.
  std::vector<sim::OpenRecord> VideoPciIoOpens() {
    std::vector<sim::OpenRecord> Mine;
    for (const sim::OpenRecord &O : PciIoOpens())
      if (O.AgentHandle == Image) Mine.push_back(O);
    return Mine;
  }

  bool ImageBindingsInstalled() {
    return Sim.Handles().HasProtocol(Image, gEfiDriverBindingProtocolGuid) &&
           Sim.Handles().HasProtocol(Image, gEfiComponentNameProtocolGuid) &&
           Sim.Handles().HasProtocol(ConsoleDriverBinding.DriverBindingHandle,
                                     gEfiDriverBindingProtocolGuid);
  }

  std::optional<sim::VbeBios> Vbe;
};

// A display controller that the image does not manage (started by nobody). Unload asks
// the firmware who holds it; when the firmware cannot say, Unload asks for a disconnect
// anyway, which firmware answers with success or, as OVMF does, with EFI_NOT_FOUND.
TEST(UnloadWithNothingManaged, RemovesBothBindingsAndTheName) {
  struct Case {
    const char *Name;
    bool OpensUnknown;  // OpenProtocolInformation has no pool for its answer
    sim::DisconnectRule Rule;
  } Cases[] = {
      {"opens known", false, sim::DisconnectRule::Specification},
      {"opens unknown, disconnect answers success", true, sim::DisconnectRule::Specification},
      {"opens unknown, disconnect answers not found", true,
       sim::DisconnectRule::NotFoundUnlessOneStopped},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    sim::Platform Sim;
    Sim.Drivers().AnswerDisconnects(C.Rule);
    sim::PciController Pci;
    Pci.SetClassCode(0x03, 0x00, 0x00);
    const EFI_HANDLE Controller = Pci.Install(Sim);
    gServiceGlobals = {};
    EFI_HANDLE Image = Sim.CreateImageHandle();
    ASSERT_EQ(VideoDriverEntry(Image, Sim.SystemTable()), EFI_SUCCESS);
    ASSERT_NE(Sim.LoadedImage(Image)->Unload, nullptr);
    if (C.OpensUnknown)
      Sim.Boot().FailCallsFrom(sim::Service::OpenProtocolInformation, 1, EFI_OUT_OF_RESOURCES);

    EXPECT_EQ(Sim.BootServicesTable()->UnloadImage(Image), EFI_SUCCESS);
    EXPECT_EQ(Sim.Boot().Calls(sim::Service::DisconnectController), C.OpensUnknown ? 1u : 0u);
    Sim.Boot().ClearFailures();

    EXPECT_TRUE(Sim.Handles().HandlesWith(gEfiDriverBindingProtocolGuid).empty());
    EXPECT_TRUE(Sim.Handles().HandlesWith(gEfiComponentNameProtocolGuid).empty());
    EXPECT_FALSE(Sim.Handles().IsHandle(Image)) << "the image handle keeps nothing of the drivers";
    EXPECT_TRUE(Sim.Drivers().History().empty()) << "nothing was started, nothing stopped";
    EXPECT_TRUE(Sim.Handles().Opens(Controller, gEfiPciIoProtocolGuid).empty());
    Sim.ExpectCleanShutdown();
    gServiceGlobals = {};
  }
}

// The entry point goes on when the console's binding cannot be installed; Unload then
// has no console to stop and leaves other drivers' consoles alone, also when the
// firmware cannot say who holds their mini ports.
TEST(UnloadWithoutConsoleBinding, RemovesTheVideoBindingAndStopsNobodyElse) {
  const struct {
    const char *Name;
    bool OpensUnknownAfterVideoWalk;  // OpenProtocolInformation fails from its second call
  } Cases[] = {{"opens known", false}, {"opens unknown for the mini ports", true}};
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    sim::Platform Sim;
    sim::PciController Pci;
    Pci.SetClassCode(0x03, 0x80, 0x00);
    const EFI_HANDLE Controller = Pci.Install(Sim);
    EFI_VGA_MINI_PORT_PROTOCOL OtherMiniPort{};
    Sim.Handles().Install(Controller, gEfiVgaMiniPortProtocolGuid, &OtherMiniPort);
    Consumer Other;  // another driver's console on another driver's mini port
    Other.Attach(Sim, Controller, gEfiVgaMiniPortProtocolGuid);
    Other.RefuseStop = false;
    gServiceGlobals = {};
    EFI_HANDLE Image = Sim.CreateImageHandle();
    Sim.Boot().FailCall(sim::Service::InstallMultipleProtocolInterfaces, 3);
    ASSERT_EQ(VideoDriverEntry(Image, Sim.SystemTable()), EFI_SUCCESS);
    ASSERT_EQ(ConsoleDriverBinding.DriverBindingHandle, nullptr);
    if (Case.OpensUnknownAfterVideoWalk)
      Sim.Boot().FailCallsFrom(sim::Service::OpenProtocolInformation, 2, EFI_OUT_OF_RESOURCES);

    EXPECT_EQ(Sim.BootServicesTable()->UnloadImage(Image), EFI_SUCCESS);
    Sim.Boot().ClearFailures();

    EXPECT_FALSE(Sim.Handles().IsHandle(Image));
    EXPECT_EQ(Sim.Boot().Calls(sim::Service::DisconnectController), 0u);
    EXPECT_TRUE(Sim.Drivers().History().empty()) << "no Stop of any driver";
    EXPECT_EQ(Sim.Handles().Opens(Controller, gEfiVgaMiniPortProtocolGuid).size(), 1u);
    Sim.BootServicesTable()->CloseProtocol(Controller, &gEfiVgaMiniPortProtocolGuid, Other.Agent,
                                           Controller);
    Other.Detach(Sim);
    Sim.Handles().Uninstall(Controller, gEfiVgaMiniPortProtocolGuid, &OtherMiniPort);
    Sim.ExpectCleanShutdown();
    gServiceGlobals = {};
  }
}

class UnloadRefusalTest : public VideoBindingFixture {};

// Two adapters on the text path; a consumer holds the second one's text output and
// refuses to let go. The first, stopped before the refusal, is started again.
TEST_F(UnloadRefusalTest, StartsAgainWhatItStoppedBeforeARefusal) {
  Bios.Install(Sim);
  Pci.SetClassCode(0x03, 0x80, 0x00);
  Controller = Pci.Install(Sim);
  sim::PciController Second(2);
  Second.SetClassCode(0x03, 0x80, 0x00);
  const EFI_HANDLE SecondController = Second.Install(Sim);
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  ASSERT_EQ(Sim.Connect(Controller), EFI_SUCCESS);
  ASSERT_EQ(Sim.Connect(SecondController), EFI_SUCCESS);
  Consumer User;
  User.Attach(Sim, SecondController, gEfiSimpleTextOutProtocolGuid);

  EXPECT_EQ(Sim.BootServicesTable()->UnloadImage(Image), EFI_DEVICE_ERROR);

  for (EFI_HANDLE C : {Controller, SecondController}) {
    EXPECT_TRUE(Sim.Handles().HasProtocol(C, gEfiVgaMiniPortProtocolGuid));
    EXPECT_TRUE(Sim.Handles().HasProtocol(C, gEfiSimpleTextOutProtocolGuid));
    const std::vector<EFI_HANDLE> Drivers = Sim.Handles().DriversManaging(C);
    EXPECT_NE(std::find(Drivers.begin(), Drivers.end(), Image), Drivers.end());
  }
  EXPECT_TRUE(Sim.Handles().HasProtocol(Image, gEfiDriverBindingProtocolGuid));
  EXPECT_TRUE(Sim.Handles().HasProtocol(ConsoleDriverBinding.DriverBindingHandle,
                                        gEfiDriverBindingProtocolGuid));

  User.RefuseStop = false;
  EXPECT_EQ(Sim.BootServicesTable()->UnloadImage(Image), EFI_SUCCESS);
  for (EFI_HANDLE C : {Controller, SecondController})
    EXPECT_FALSE(Sim.Handles().HasProtocol(C, gEfiVgaMiniPortProtocolGuid));
  User.Detach(Sim);
}

TEST_P(UnloadTest, StopsTheControllerThroughTheDispatcherThenRemovesEverything) {
  Sim.Drivers().ClearHistory();

  EXPECT_EQ(UnloadImage(), EFI_SUCCESS);

  // The drivers on what the image published stopped before the video driver itself.
  std::vector<std::pair<EFI_DRIVER_BINDING_PROTOCOL *, UINTN>> Stops;
  for (const sim::BindingCall &Call : Sim.Drivers().History()) {
    EXPECT_EQ(Call.Kind, sim::BindingCall::Stop);
    EXPECT_EQ(Call.Result, EFI_SUCCESS);
    Stops.push_back({Call.Binding, Call.Children.size()});
  }
  EFI_DRIVER_BINDING_PROTOCOL *Video = &VideoDriverBinding;
  EFI_DRIVER_BINDING_PROTOCOL *Console = &ConsoleDriverBinding;
  if (Path().Graphics)
    EXPECT_EQ(Stops, (decltype(Stops){{Video, 1}, {Video, 0}}));
  else
    EXPECT_EQ(Stops, (decltype(Stops){{Video, 0}, {Console, 0}}))
        << "the mini port's uninstall stops the console inside the video driver's Stop";

  EXPECT_TRUE(GraphicsHandles().empty());
  for (const EFI_GUID *Guid : {&gEfiVgaMiniPortProtocolGuid, &gEfiSimpleTextOutProtocolGuid})
    EXPECT_FALSE(Sim.Handles().HasProtocol(Controller, *Guid));
  EXPECT_TRUE(PciIoOpens().empty());
  EXPECT_TRUE(Sim.Handles().HandlesWith(gEfiDriverBindingProtocolGuid).empty());
  EXPECT_TRUE(Sim.Handles().HandlesWith(gEfiComponentNameProtocolGuid).empty());
  EXPECT_TRUE(Text.InTextMode());
  EXPECT_EQ(Text.VideoMode(), 3u);
  // The fixture's teardown finds no pool and no page left.
}

TEST_P(UnloadTest, AControllerThatRefusesToStopLeavesTheImageWholeAndWorking) {
  Consumer User;
  EFI_HANDLE Served = Path().Graphics ? GraphicsHandles()[0] : Controller;
  User.Attach(Sim, Served,
              Path().Graphics ? gEfiGraphicsOutputProtocolGuid : gEfiSimpleTextOutProtocolGuid);

  EXPECT_EQ(UnloadImage(), EFI_DEVICE_ERROR);

  EXPECT_TRUE(ImageBindingsInstalled());
  EXPECT_NE(Sim.LoadedImage(Image), nullptr);
  EXPECT_NE(Sim.LoadedImage(Image)->Unload, nullptr);
  ExpectServing();
  // The driver still manages the controller: its own open refuses a second start.
  EXPECT_EQ(VideoDriverBinding.Supported(&VideoDriverBinding, Controller, nullptr),
            EFI_ALREADY_STARTED);

  // Once the consumer lets go the same Unload goes through.
  User.RefuseStop = false;
  EXPECT_EQ(UnloadImage(), EFI_SUCCESS);
  EXPECT_TRUE(GraphicsHandles().empty());
  EXPECT_FALSE(Sim.Handles().HasProtocol(Controller, gEfiSimpleTextOutProtocolGuid));
  User.Detach(Sim);
  EXPECT_TRUE(Sim.Handles().HandlesWith(gEfiDriverBindingProtocolGuid).empty());
}

// The image's binding uninstalls come after every stop: the video driver's, then the
// console's (the second and third multi-protocol uninstalls on every path, after the
// child's or the mini port's). Either refused, the controller is served again.
TEST_P(UnloadTest, ARefusedBindingUninstallStartsAgainWhatItStopped) {
  const struct {
    const char *Name;
    UINTN FailingUninstall;
  } Cases[] = {
      {"the video driver's binding and name", 2},
      {"the console's binding", 3},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Sim.Boot().FailCall(sim::Service::UninstallMultipleProtocolInterfaces, Case.FailingUninstall,
                        EFI_ACCESS_DENIED);

    EXPECT_EQ(UnloadImage(), EFI_ACCESS_DENIED);
    Sim.Boot().ClearFailures();

    EXPECT_TRUE(ImageBindingsInstalled());
    ExpectServing();
    EXPECT_TRUE(Manages(Sim, Controller, Image));
  }
  EXPECT_EQ(UnloadImage(), EFI_SUCCESS);
  EXPECT_TRUE(Sim.Handles().HandlesWith(gEfiDriverBindingProtocolGuid).empty());
}

// A Stop refused because a consumer holds what the record publishes: the firmware, having
// failed to uninstall, connects the handle again. The controller's own open stays all
// along, so that connect never runs Start a second time on the live adapter. On the
// graphics paths the driver is asked for its child, as firmware does that asks a driver
// to stop its children even when their own drivers refused; then for the controller,
// which stays while the child does.
TEST_P(UnloadTest, ARefusedTeardownLeavesTheAdapterStartedOnce) {
  Consumer User;
  const EFI_HANDLE Served = Path().Graphics ? GraphicsHandles()[0] : Controller;
  User.Attach(Sim, Served,
              Path().Graphics ? gEfiGraphicsOutputProtocolGuid : gEfiSimpleTextOutProtocolGuid);
  const UINTN RomInstalls = Bios.InstallPciRomCalls().size();
  const std::vector<sim::OpenRecord> Opens = VideoPciIoOpens();
  Sim.Drivers().ClearHistory();

  if (Path().Graphics) EXPECT_NE(Stop({Served}), EFI_SUCCESS) << "the child";
  EXPECT_NE(Stop(), EFI_SUCCESS) << "the controller";

  EXPECT_EQ(Bios.InstallPciRomCalls().size(), RomInstalls) << "the option ROM ran again";
  for (const sim::BindingCall &Call : Sim.Drivers().History())
    EXPECT_FALSE(Call.Kind == sim::BindingCall::Start && Call.Binding == &VideoDriverBinding &&
                 Call.Result == EFI_SUCCESS)
        << "the video driver started again";
  EXPECT_EQ(VideoPciIoOpens(), Opens);
  ExpectServing();
  User.RefuseStop = false;
  EXPECT_EQ(UnloadImage(), EFI_SUCCESS);
  User.Detach(Sim);
}

// Stop for the controller itself, reached while a graphics child is still there or
// while the firmware cannot say whether one is, keeps the controller's open.
TEST_P(UnloadTest, TheControllerIsNotStoppedUnderAChild) {
  if (!Path().Graphics) {
    EXPECT_EQ(UnloadImage(), EFI_SUCCESS);
    GTEST_SKIP() << "the mini port has no child";
  }
  const std::vector<sim::OpenRecord> Opens = VideoPciIoOpens();
  const struct {
    const char *Name;
    bool OpensUnknown;
  } Cases[] = {{"the child still open", false}, {"the firmware cannot say", true}};
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    if (Case.OpensUnknown)
      Sim.Boot().FailCallsFrom(sim::Service::OpenProtocolInformation, 1, EFI_OUT_OF_RESOURCES);

    EXPECT_EQ(Stop(), EFI_DEVICE_ERROR);
    Sim.Boot().ClearFailures();

    EXPECT_EQ(VideoPciIoOpens(), Opens);
    ExpectServing();
  }
  EXPECT_EQ(UnloadImage(), EFI_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    EachPathAndRule, UnloadTest,
    ::testing::Combine(::testing::ValuesIn(PathCases), ::testing::Values(Specification, Ovmf)),
    [](const auto &Info) {
      std::string Name;
      for (const char *C = std::get<0>(Info.param).Name; *C != 0; ++C)
        if (*C != ' ') Name += *C;
      return Name + (std::get<1>(Info.param) == Ovmf ? "_Ovmf" : "_Specification");
    });

// ---- Which controllers Unload asks to stop, and which a refusal starts again. The
// firmware answers by OVMF's rule.

class UnloadWalkTest : public VideoBindingFixture {
 protected:
  void SetUp() override {
    VideoBindingFixture::SetUp();
    Sim.Drivers().AnswerDisconnects(Ovmf);
  }
  // The mini port and the text console on the fixture's controller.
  void BootTextPath() {
    Boot(OtherDisplay);
    ASSERT_EQ(Sim.Connect(Controller), EFI_SUCCESS);
    ASSERT_TRUE(Sim.Handles().HasProtocol(Controller, gEfiSimpleTextOutProtocolGuid));
  }
  EFI_STATUS UnloadImage() { return Sim.BootServicesTable()->UnloadImage(Image); }
};

// A display controller that the image's video driver opened only to look at it
// (GET_PROTOCOL) is not one it manages.
TEST_F(UnloadWalkTest, AControllerHeldOnlyToLookAtIsNotAskedToStop) {
  sim::PciController Looked(3);
  Looked.SetClassCode(0x03, 0x00, 0x00);
  const EFI_HANDLE LookedAt = Looked.Install(Sim);
  BootTextPath();
  VOID *PciIo = nullptr;
  ASSERT_EQ(Sim.BootServicesTable()->OpenProtocol(LookedAt, &gEfiPciIoProtocolGuid, &PciIo, Image,
                                                  LookedAt, EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);

  EXPECT_EQ(UnloadImage(), EFI_SUCCESS);

  EXPECT_EQ(Sim.Boot().Calls(sim::Service::DisconnectController), 1u)
      << "only the controller the video driver manages";
}

// A controller whose PCI I/O goes away while an earlier one stops (here the text output's
// consumer takes it away as it lets go) is no longer one to ask.
TEST_F(UnloadWalkTest, AControllerWhosePciIoVanishesDuringTheWalkIsNotAskedToStop) {
  BootTextPath();
  sim::PciController Vanishing(3);
  Vanishing.SetClassCode(0x03, 0x00, 0x00);
  const EFI_HANDLE Later = Vanishing.Install(Sim);
  Consumer User;
  User.Attach(Sim, Controller, gEfiSimpleTextOutProtocolGuid);
  User.RefuseStop = false;
  User.OnStop = [&] { Sim.Handles().Uninstall(Later, gEfiPciIoProtocolGuid, Vanishing.Protocol()); };

  EXPECT_EQ(UnloadImage(), EFI_SUCCESS);

  ASSERT_FALSE(Sim.Handles().HasProtocol(Later, gEfiPciIoProtocolGuid));
  EXPECT_EQ(Sim.Boot().Calls(sim::Service::DisconnectController), 1u)
      << "only the controller that still carries PCI I/O";
  User.Detach(Sim);
}

// A refusal starts again only what Unload stopped: a display controller listed before
// the refusing one that the image never managed stays without a driver.
TEST_F(UnloadWalkTest, ARefusalLeavesAControllerItNeverManagedAlone) {
  sim::PciController Idle(3);
  Idle.SetClassCode(0x03, 0x80, 0x00);
  const EFI_HANDLE Unmanaged = Idle.Install(Sim);
  BootTextPath();
  Consumer User;
  User.Attach(Sim, Controller, gEfiSimpleTextOutProtocolGuid);

  EXPECT_EQ(UnloadImage(), EFI_DEVICE_ERROR);

  EXPECT_TRUE(Sim.Handles().DriversManaging(Unmanaged).empty());
  EXPECT_TRUE(Sim.Handles().Opens(Unmanaged, gEfiPciIoProtocolGuid).empty());
  EXPECT_TRUE(Sim.Handles().HasProtocol(Controller, gEfiSimpleTextOutProtocolGuid));
  User.RefuseStop = false;
  EXPECT_EQ(UnloadImage(), EFI_SUCCESS);
  User.Detach(Sim);
}

// Two other drivers' mini ports with this image's console on both; a consumer of the
// second one's text output refuses. The first, stopped before the refusal, gets its
// console back.
TEST_F(UnloadWalkTest, ARefusalStartsTheConsoleAgainOnAnotherDriversMiniPort) {
  Bios.Install(Sim);
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  sim::ForeignMiniPort FirstPort, SecondPort;
  sim::PciController FirstFunction(2), SecondFunction(3);
  EFI_HANDLE Controllers[2];
  sim::ForeignMiniPort *Ports[2] = {&FirstPort, &SecondPort};
  sim::PciController *Functions[2] = {&FirstFunction, &SecondFunction};
  for (int I = 0; I < 2; ++I) {
    Functions[I]->SetClassCode(0x07, 0x00, 0x00);  // not a display: the video driver passes
    Controllers[I] = Functions[I]->Install(Sim);
    Sim.Handles().Install(Controllers[I], gEfiVgaMiniPortProtocolGuid, &Ports[I]->Protocol);
    ASSERT_EQ(Sim.Connect(Controllers[I]), EFI_SUCCESS);
    ASSERT_TRUE(Sim.Handles().HasProtocol(Controllers[I], gEfiSimpleTextOutProtocolGuid));
  }
  Consumer User;
  User.Attach(Sim, Controllers[1], gEfiSimpleTextOutProtocolGuid);

  EXPECT_EQ(UnloadImage(), EFI_DEVICE_ERROR);

  for (EFI_HANDLE C : Controllers) {
    EXPECT_TRUE(Sim.Handles().HasProtocol(C, gEfiSimpleTextOutProtocolGuid));
    EXPECT_TRUE(Manages(Sim, C, ConsoleDriverBinding.DriverBindingHandle));
  }
  User.RefuseStop = false;
  EXPECT_EQ(UnloadImage(), EFI_SUCCESS);
  for (EFI_HANDLE C : Controllers)
    EXPECT_FALSE(Sim.Handles().HasProtocol(C, gEfiSimpleTextOutProtocolGuid));
  User.Detach(Sim);
}

// Two adapters on the graphics path. The first one's output has a consumer that lets go;
// the second one's refuses. The first is started again the way the firmware connects a
// controller, children and their drivers included: the consumer is bound again.
TEST_F(UnloadWalkTest, ARefusalStartsAgainTheDriversOnTheChildrenToo) {
  sim::VbeBios Vbe(Bios.Video());
  Vbe.Modes = {sim::DirectColourMode(0x143, 800, 600, 32)};
  Bios.Install(Sim);
  Pci.SetClassCode(0x03, 0x00, 0x00);
  Controller = Pci.Install(Sim);
  sim::PciController Second(2);
  Second.SetClassCode(0x03, 0x00, 0x00);
  const EFI_HANDLE SecondController = Second.Install(Sim);
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  ASSERT_EQ(Sim.Connect(SecondController), EFI_SUCCESS);
  ASSERT_EQ(GraphicsHandles().size(), 1u);
  Consumer Refuser;
  Refuser.Attach(Sim, GraphicsHandles()[0], gEfiGraphicsOutputProtocolGuid);
  Consumer Splitter;
  Splitter.Install(Sim, gEfiGraphicsOutputProtocolGuid);
  Splitter.Binds = true;
  Splitter.RefuseStop = false;
  ASSERT_EQ(Sim.Connect(Controller), EFI_SUCCESS);
  const auto ChildOfFirst = [&]() -> EFI_HANDLE {
    for (EFI_HANDLE Child : Sim.Handles().ChildrenOf(Controller, Image)) return Child;
    return nullptr;
  };
  ASSERT_NE(ChildOfFirst(), nullptr);
  ASSERT_TRUE(Splitter.Holds(Sim, ChildOfFirst()));

  EXPECT_EQ(UnloadImage(), EFI_DEVICE_ERROR);

  ASSERT_NE(ChildOfFirst(), nullptr) << "the first adapter was not started again";
  EXPECT_TRUE(Splitter.Holds(Sim, ChildOfFirst())) << "its consumer was not bound again";
  Refuser.RefuseStop = false;
  EXPECT_EQ(UnloadImage(), EFI_SUCCESS);
  Refuser.Detach(Sim);
  Splitter.Detach(Sim);
}

// A child with two consumers, one that lets go and one that refuses (it holds the EDID
// the child publishes): the refusing controller is started again with the rest, and
// with it the consumer that had let go.
TEST_F(UnloadWalkTest, ARefusalStartsAgainTheConsumerThatLetGoOfTheRefusingChild) {
  sim::VbeBios Vbe(Bios.Video());
  Vbe.Modes = {sim::DirectColourMode(0x143, 800, 600, 32)};
  Boot(VgaDisplay);
  Consumer Splitter;
  Splitter.Install(Sim, gEfiGraphicsOutputProtocolGuid);
  Splitter.Binds = true;
  Splitter.RefuseStop = false;
  ASSERT_EQ(Sim.Connect(Controller), EFI_SUCCESS);
  ASSERT_EQ(GraphicsHandles().size(), 1u);
  const EFI_HANDLE Child = GraphicsHandles()[0];
  ASSERT_TRUE(Splitter.Holds(Sim, Child));
  Consumer Refuser;
  Refuser.Attach(Sim, Child, gEfiEdidActiveProtocolGuid);
  // By the specification's rule the child's drivers are stopped first and the refusal
  // ends there; by OVMF's the child's uninstall is refused after its consumer let go.
  for (const sim::DisconnectRule Rule : {Specification, Ovmf}) {
    SCOPED_TRACE(Rule == Ovmf ? "OVMF's rule" : "the specification's rule");
    Sim.Drivers().AnswerDisconnects(Rule);
    Sim.Drivers().ClearHistory();

    EXPECT_EQ(UnloadImage(), EFI_DEVICE_ERROR);

    bool SplitterStopped = false;
    for (const sim::BindingCall &Call : Sim.Drivers().History())
      SplitterStopped |= Call.Kind == sim::BindingCall::Stop &&
                         Call.Binding == &Splitter.Binding && Call.Result == EFI_SUCCESS;
    EXPECT_TRUE(SplitterStopped) << "the fixture shows nothing: the first consumer never let go";
    ASSERT_EQ(GraphicsHandles(), std::vector<EFI_HANDLE>{Child});
    EXPECT_TRUE(Splitter.Holds(Sim, Child)) << "the consumer that let go was not bound again";
    EXPECT_TRUE(Refuser.Holds(Sim, Child));
    EXPECT_TRUE(Manages(Sim, Controller, Image));
  }
  Refuser.RefuseStop = false;
  EXPECT_EQ(UnloadImage(), EFI_SUCCESS);
  EXPECT_TRUE(GraphicsHandles().empty());
  Refuser.Detach(Sim);
  Splitter.Detach(Sim);
}

// Two adapters on the text path, the second one's text output held by a consumer that
// refuses; a rival driver of a higher version, installed after the image took both, takes
// any PCI I/O it is offered. The first adapter, stopped before the refusal, goes back to
// the image's drivers, not to the rival that the firmware would try first on its own.
TEST_F(UnloadWalkTest, ARefusalGivesTheControllersBackToTheImageBeforeAHigherVersion) {
  Bios.Install(Sim);
  Pci.SetClassCode(0x03, 0x80, 0x00);
  Controller = Pci.Install(Sim);
  sim::PciController Second(2);
  Second.SetClassCode(0x03, 0x80, 0x00);
  const EFI_HANDLE SecondController = Second.Install(Sim);
  ASSERT_EQ(RunEntry(), EFI_SUCCESS);
  ASSERT_EQ(Sim.Connect(Controller), EFI_SUCCESS);
  ASSERT_EQ(Sim.Connect(SecondController), EFI_SUCCESS);
  Consumer Rival;
  Rival.Version = VideoDriverVersion + 1;
  Rival.Binds = true;
  Rival.RefuseStop = false;
  Rival.Install(Sim, gEfiPciIoProtocolGuid);
  Consumer User;
  User.Attach(Sim, SecondController, gEfiSimpleTextOutProtocolGuid);

  EXPECT_EQ(UnloadImage(), EFI_DEVICE_ERROR);

  for (EFI_HANDLE C : {Controller, SecondController}) {
    EXPECT_TRUE(Manages(Sim, C, Image));
    EXPECT_FALSE(Manages(Sim, C, Rival.Agent));
    EXPECT_TRUE(Sim.Handles().HasProtocol(C, gEfiSimpleTextOutProtocolGuid));
  }
  User.RefuseStop = false;
  EXPECT_EQ(UnloadImage(), EFI_SUCCESS);
  User.Detach(Sim);
  Rival.Detach(Sim);
}

// Another driver holds another PCI function BY_DRIVER (and would refuse to stop): that
// controller is not the image's, so Unload neither asks for it nor counts it a refusal.
TEST_F(UnloadWalkTest, AnotherDriversControllerIsNeitherStoppedNorARefusal) {
  sim::PciController Network(3);
  Network.SetClassCode(0x02, 0x00, 0x00);
  const EFI_HANDLE Other = Network.Install(Sim);
  BootTextPath();
  Consumer OtherDriver;
  OtherDriver.Attach(Sim, Other, gEfiPciIoProtocolGuid);
  Sim.Drivers().ClearHistory();

  EXPECT_EQ(UnloadImage(), EFI_SUCCESS);

  EXPECT_TRUE(OtherDriver.Holds(Sim, Other));
  EXPECT_EQ(Sim.Boot().Calls(sim::Service::DisconnectController), 1u)
      << "only the controller the video driver manages";
  for (const sim::BindingCall &Call : Sim.Drivers().History())
    EXPECT_NE(Call.Controller, Other);
  EXPECT_FALSE(Sim.Handles().HasProtocol(Controller, gEfiSimpleTextOutProtocolGuid));
  Sim.BootServicesTable()->CloseProtocol(Other, &gEfiPciIoProtocolGuid, OtherDriver.Agent, Other);
  OtherDriver.Detach(Sim);
}

// By the UEFI text's rule a refused disconnect answers EFI_DEVICE_ERROR. When the firmware
// then cannot say who holds the controller (OpenProtocolInformation fails from its second
// call, the one after the disconnect), that is no proof the controller was let go:
// Unload reports the refusal and keeps everything.
TEST_F(UnloadRefusalTest, AFirmwareThatCannotSayAfterARefusedDisconnectKeepsTheImage) {
  sim::VbeBios Vbe(Bios.Video());
  Vbe.Modes = {sim::DirectColourMode(0x143, 800, 600, 32)};
  Boot(VgaDisplay);
  ASSERT_EQ(Sim.Connect(Controller), EFI_SUCCESS);
  ASSERT_EQ(GraphicsHandles().size(), 1u);
  const EFI_HANDLE Child = GraphicsHandles()[0];
  Consumer User;
  User.Attach(Sim, Child, gEfiGraphicsOutputProtocolGuid);
  Sim.Boot().FailCallsFrom(sim::Service::OpenProtocolInformation, 2, EFI_OUT_OF_RESOURCES);

  EXPECT_EQ(Sim.BootServicesTable()->UnloadImage(Image), EFI_DEVICE_ERROR)
      << "the refused disconnect's own status";
  EXPECT_GE(Sim.Boot().Calls(sim::Service::OpenProtocolInformation), 2u);
  Sim.Boot().ClearFailures();

  EXPECT_TRUE(Sim.Handles().HasProtocol(Image, gEfiDriverBindingProtocolGuid));
  EXPECT_TRUE(Sim.Handles().HasProtocol(Image, gEfiComponentNameProtocolGuid));
  EXPECT_TRUE(Sim.Handles().HasProtocol(ConsoleDriverBinding.DriverBindingHandle,
                                        gEfiDriverBindingProtocolGuid));
  EXPECT_TRUE(Manages(Sim, Controller, Image));
  EXPECT_EQ(GraphicsHandles(), std::vector<EFI_HANDLE>{Child});
  EXPECT_TRUE(User.Holds(Sim, Child));
  User.RefuseStop = false;
  EXPECT_EQ(Sim.BootServicesTable()->UnloadImage(Image), EFI_SUCCESS);
  User.Detach(Sim);
}

// ---- A graphics child that no open marks as the image's: its child-controller open was
// refused, and so was the uninstall that would have taken it back (at Start), or its
// uninstall was refused and then the open that would mark it again (at Stop). Its
// output must keep drawing, and Unload must not leave it behind.

class OrphanedChildTest : public VideoBindingFixture {
 protected:
  void SetUp() override {
    VideoBindingFixture::SetUp();
    Vbe.Modes = {sim::DirectColourMode(0x143, 800, 600, 32)};
    Boot(VgaDisplay);
  }

  // The child-controller open is Start's last OpenProtocol: a Start and its Stop, run
  // once, count them.
  UINTN OpensOfAStart() {
    const UINTN Before = Sim.Boot().Calls(sim::Service::OpenProtocol);
    EXPECT_EQ(Start(), EFI_SUCCESS);
    const UINTN Opens = Sim.Boot().Calls(sim::Service::OpenProtocol) - Before;
    EXPECT_EQ(Stop(Sim.Handles().ChildrenOf(Controller, Image)), EFI_SUCCESS);
    EXPECT_EQ(Stop(), EFI_SUCCESS);
    return Opens;
  }

  // A Start whose child open is refused, and then the uninstall after it.
  EFI_HANDLE StartWithAnOrphan() {
    const UINTN Opens = OpensOfAStart();
    Sim.Boot().FailCall(sim::Service::OpenProtocol, Opens, EFI_ACCESS_DENIED);
    Sim.Boot().FailCall(sim::Service::UninstallMultipleProtocolInterfaces, 1, EFI_ACCESS_DENIED);
    EXPECT_EQ(Start(), EFI_ACCESS_DENIED);
    Sim.Boot().ClearFailures();
    EXPECT_EQ(GraphicsHandles().size(), 1u);
    return GraphicsHandles().empty() ? nullptr : GraphicsHandles()[0];
  }

  bool InLivePool(const void *Address) {
    const auto *Byte = static_cast<const UINT8 *>(Address);
    for (const sim::PoolAllocation &A : Sim.Boot().LivePool()) {
      const auto *Base = static_cast<const UINT8 *>(A.Buffer);
      if (Byte >= Base && Byte < Base + A.Size) return true;
    }
    return false;
  }

  // The output still draws: a fill reads back through the same protocol. Every
  // interface on the child lies in pool that is still allocated.
  void ExpectDrawing(EFI_HANDLE Child) {
    for (const EFI_GUID *Guid : {&gEfiGraphicsOutputProtocolGuid, &gEfiEdidDiscoveredProtocolGuid,
                                 &gEfiEdidActiveProtocolGuid, &gEfiDevicePathProtocolGuid})
      ASSERT_TRUE(InLivePool(Sim.Handles().Interface(Child, *Guid)))
          << "a published protocol points into released pool";
    auto *Gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(
        Sim.Handles().Interface(Child, gEfiGraphicsOutputProtocolGuid));
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL Colour{0x10, 0x20, 0x30, 0}, Read{};
    EXPECT_EQ(Gop->Blt(Gop, &Colour, EfiBltVideoFill, 0, 0, 4, 4, 8, 8, 0), EFI_SUCCESS);
    EXPECT_EQ(Gop->Blt(Gop, &Read, EfiBltVideoToBltBuffer, 11, 11, 0, 0, 1, 1, 0), EFI_SUCCESS);
    EXPECT_EQ(std::make_tuple(Read.Blue, Read.Green, Read.Red), std::make_tuple(0x10, 0x20, 0x30));
  }

  bool ImageMarksNothing() {
    for (const sim::OpenRecord &O : PciIoOpens())
      if (O.AgentHandle == Image) return false;
    return true;
  }

  EFI_STATUS UnloadImage() { return Sim.BootServicesTable()->UnloadImage(Image); }

  sim::VbeBios Vbe{Bios.Video()};
};

TEST_F(OrphanedChildTest, AfterStartItDrawsUntilUnloadTakesItDown) {
  const EFI_HANDLE Child = StartWithAnOrphan();
  ASSERT_NE(Child, nullptr);
  ExpectDrawing(Child);
  EXPECT_TRUE(ImageMarksNothing());

  // Unload's third handle search is the one for graphics outputs (after PCI I/O and the
  // mini ports): when the firmware has no pool for its answer, the image stays.
  Sim.Boot().FailCall(sim::Service::LocateHandleBuffer, 3, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(UnloadImage(), EFI_OUT_OF_RESOURCES);
  Sim.Boot().ClearFailures();
  EXPECT_TRUE(Sim.Handles().HasProtocol(Image, gEfiDriverBindingProtocolGuid));
  ExpectDrawing(Child);

  EXPECT_EQ(UnloadImage(), EFI_SUCCESS);

  EXPECT_TRUE(GraphicsHandles().empty());
  EXPECT_FALSE(Sim.Handles().IsHandle(Child));
  EXPECT_TRUE(Sim.Handles().HandlesWith(gEfiDriverBindingProtocolGuid).empty());
  EXPECT_TRUE(Text.InTextMode());
  EXPECT_EQ(Text.VideoMode(), 3u);
  // The fixture's teardown finds no pool and no page left: the record went too.
}

TEST_F(OrphanedChildTest, AfterStartAConsumerThatRefusesKeepsTheImage) {
  const EFI_HANDLE Child = StartWithAnOrphan();
  ASSERT_NE(Child, nullptr);
  Consumer User;
  User.Attach(Sim, Child, gEfiGraphicsOutputProtocolGuid);

  // The refused uninstall's status, as the firmware answers any uninstall of several.
  EXPECT_EQ(UnloadImage(), EFI_INVALID_PARAMETER);

  EXPECT_TRUE(Sim.Handles().HasProtocol(Image, gEfiDriverBindingProtocolGuid));
  EXPECT_NE(Sim.LoadedImage(Image), nullptr);
  EXPECT_EQ(GraphicsHandles(), std::vector<EFI_HANDLE>{Child});
  ExpectDrawing(Child);
  User.RefuseStop = false;
  EXPECT_EQ(UnloadImage(), EFI_SUCCESS);
  EXPECT_TRUE(GraphicsHandles().empty());
  User.Detach(Sim);
}

// The Stop variant: a consumer refuses, and the open that would mark the kept child
// again is refused too (it is DestroyVideoChild's last OpenProtocol; a first refused
// Stop counts them). The controller's own Stop then lets the controller go.
TEST_F(OrphanedChildTest, AfterStopItDrawsUntilUnloadTakesItDown) {
  ASSERT_EQ(Start(), EFI_SUCCESS);
  const EFI_HANDLE Child = GraphicsHandles()[0];
  Consumer User;
  User.Attach(Sim, Child, gEfiGraphicsOutputProtocolGuid);
  UINTN Before = Sim.Boot().Calls(sim::Service::OpenProtocol);
  ASSERT_NE(Stop({Child}), EFI_SUCCESS);
  const UINTN Opens = Sim.Boot().Calls(sim::Service::OpenProtocol) - Before;
  ASSERT_EQ(Sim.Handles().ChildrenOf(Controller, Image), std::vector<EFI_HANDLE>{Child});

  Sim.Boot().FailCall(sim::Service::OpenProtocol, Opens, EFI_ACCESS_DENIED);
  EXPECT_NE(Stop({Child}), EFI_SUCCESS);
  Sim.Boot().ClearFailures();
  ASSERT_TRUE(Sim.Handles().ChildrenOf(Controller, Image).empty()) << "the fixture shows nothing";
  EXPECT_EQ(Stop(), EFI_SUCCESS);
  EXPECT_TRUE(ImageMarksNothing());
  ExpectDrawing(Child);

  EXPECT_EQ(UnloadImage(), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Sim.Handles().HasProtocol(Image, gEfiDriverBindingProtocolGuid));
  ExpectDrawing(Child);

  User.RefuseStop = false;
  EXPECT_EQ(UnloadImage(), EFI_SUCCESS);
  EXPECT_TRUE(GraphicsHandles().empty());
  EXPECT_TRUE(Text.InTextMode());
  User.Detach(Sim);
}

}  // namespace
}  // namespace video_binding
