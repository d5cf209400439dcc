// What Start publishes (graphics child or mini port), what Stop removes, and the state
// the adapter is handed back in.
#include <cstring>

#include "Protocol/SimpleTextOutput.h"
#include "VideoBindingFixture.h"

namespace video_binding {
namespace {

using sim::Service;

constexpr UINT8 DefaultDisplayNodeBytes[] = {0x02, 0x03, 0x08, 0x00, 0x00, 0x01, 0x01, 0x80};
constexpr UINT8 EndNodeBytes[] = {0x7F, 0xFF, 0x04, 0x00};

std::vector<UINT8> PathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const auto *Bytes = reinterpret_cast<const UINT8 *>(Path);
  return {Bytes, Bytes + DevicePathSize(Path)};
}

std::vector<UINT8> Concat(std::vector<UINT8> First, std::initializer_list<std::vector<UINT8>> Rest) {
  for (const auto &Part : Rest) First.insert(First.end(), Part.begin(), Part.end());
  return First;
}

struct PublicationCase {
  const char *Name;
  ClassCode Class;
  bool Graphics;
};
void PrintTo(const PublicationCase &Case, std::ostream *Out) { *Out << Case.Name; }

class PublicationByClassTest : public VideoBindingFixture,
                               public ::testing::WithParamInterface<PublicationCase> {};

// The video BIOS offers no VBE: VGA-compatible controllers fall back to planar graphics,
// the others get the mini port.
TEST_P(PublicationByClassTest, PublishesGraphicsChildOrMiniPort) {
  const PublicationCase &Case = GetParam();
  Boot(Case.Class);
  const auto HandlesBefore = Sim.Handles().AllHandles();

  ASSERT_EQ(Start(), EFI_SUCCESS);

  auto Children = Sim.Handles().ChildrenOf(Controller, Image);
  EXPECT_FALSE(Sim.Handles().HasProtocol(Controller, gEfiGraphicsOutputProtocolGuid));
  if (Case.Graphics) {
    ASSERT_EQ(Children.size(), 1u);
    EFI_HANDLE Child = Children[0];
    EXPECT_EQ(MiniPort(), nullptr);
    const std::vector<EFI_GUID> Expected = {gEfiDevicePathProtocolGuid, gEfiGraphicsOutputProtocolGuid,
                                            gEfiEdidDiscoveredProtocolGuid, gEfiEdidActiveProtocolGuid};
    auto Protocols = Sim.Handles().Protocols(Child);
    ASSERT_EQ(Protocols.size(), Expected.size());
    for (size_t I = 0; I < Expected.size(); ++I) EXPECT_TRUE(SameGuid(Protocols[I], Expected[I])) << I;
    // No EDID was read: both EDID protocols are there, empty.
    for (const EFI_GUID &Edid : {gEfiEdidDiscoveredProtocolGuid, gEfiEdidActiveProtocolGuid}) {
      auto *Instance = static_cast<EFI_EDID_PROTOCOL *>(Sim.Handles().Interface(Child, Edid));
      EXPECT_EQ(Instance->SizeOfEdid, 0u);
      EXPECT_EQ(Instance->Edid, nullptr);
    }
    // PCI I/O: Start's open on the controller and the child's.
    const std::vector<sim::OpenRecord> Opens = {
        {Image, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER, 1},
        {Image, Child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, 1}};
    EXPECT_EQ(PciIoOpens(), Opens);
    EXPECT_EQ(Stop({Child}), EFI_SUCCESS);
  } else {
    EXPECT_TRUE(Children.empty());
    EXPECT_TRUE(GraphicsHandles().empty());
    EXPECT_EQ(Sim.Handles().AllHandles(), HandlesBefore) << "no child handle";
    EFI_VGA_MINI_PORT_PROTOCOL *Port = MiniPort();
    ASSERT_NE(Port, nullptr);
    EXPECT_EQ(Port->SetMode, &MiniPortSetMode);
    EXPECT_EQ(Port->VgaMemoryOffset, 0xB8000u);
    EXPECT_EQ(Port->CrtcAddressRegisterOffset, 0x3D4u);
    EXPECT_EQ(Port->CrtcDataRegisterOffset, 0x3D5u);
    EXPECT_EQ(Port->VgaMemoryBar, 0xFF);
    EXPECT_EQ(Port->CrtcAddressRegisterBar, 0xFF);
    EXPECT_EQ(Port->CrtcDataRegisterBar, 0xFF);
    EXPECT_EQ(Port->MaxMode, 2);
    // No planar fallback was tried on a controller that is not VGA-compatible.
    for (UINT16 Ax : Bios.AxSequence()) EXPECT_NE(Ax & 0x7F, 0x12) << std::hex << Ax;
  }
  EXPECT_EQ(Stop(), EFI_SUCCESS);
  EXPECT_TRUE(PciIoOpens().empty());
  EXPECT_EQ(MiniPort(), nullptr);
  EXPECT_TRUE(GraphicsHandles().empty());
}

INSTANTIATE_TEST_SUITE_P(Classes, PublicationByClassTest,
                         ::testing::Values(PublicationCase{"display_vga", VgaDisplay, true},
                                           PublicationCase{"old_vga", OldVga, true},
                                           PublicationCase{"display_other", OtherDisplay, false},
                                           PublicationCase{"display_8514", Display8514, false}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// A compatibility layer whose option ROM never hooked INT 10h: nothing is answered,
// neither VBE, nor mode 12h, nor the current-mode query. A mini port there would give a
// text console drawing on an adapter nobody set up: Start fails and hands the
// controller back as it found it.
class SilentBiosTest : public VideoBindingFixture,
                       public ::testing::WithParamInterface<PublicationCase> {};

TEST_P(SilentBiosTest, StartFailsAndLeavesTheControllerAsFound) {
  const PublicationCase &Case = GetParam();
  Boot(Case.Class);
  Bios.Int10Hooked = false;
  Pci.EnabledAttributes = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY;
  const FoundState Before = Found();

  EXPECT_EQ(Start(), EFI_DEVICE_ERROR);

  ExpectNothingLeft(Before);
  // The driver asked, the last question being the current mode, and got nothing back.
  const auto &Calls = Bios.Int86Calls();
  ASSERT_FALSE(Calls.empty());
  EXPECT_EQ(Calls.back().Before.X.AX, 0x0F00);
  for (const auto &Call : Calls)
    EXPECT_EQ(std::memcmp(&Call.Before, &Call.After, sizeof(Call.Before)), 0)
        << "AX 0x" << std::hex << Call.Before.X.AX;
  EXPECT_TRUE(Text.InTextMode());
}

// Through the dispatcher, as the boot manager connects consoles: no driver of the image
// is left on the controller, and no text output is published there.
TEST_P(SilentBiosTest, ConnectLeavesNoConsole) {
  Boot(GetParam().Class);
  Bios.Int10Hooked = false;

  (void)Sim.Connect(Controller);

  EXPECT_TRUE(Sim.Handles().DriversManaging(Controller).empty());
  EXPECT_FALSE(Sim.Handles().HasProtocol(Controller, gEfiSimpleTextOutProtocolGuid));
  EXPECT_EQ(MiniPort(), nullptr);
  EXPECT_TRUE(GraphicsHandles().empty());
}

INSTANTIATE_TEST_SUITE_P(Classes, SilentBiosTest,
                         ::testing::Values(PublicationCase{"display_vga", VgaDisplay, false},
                                           PublicationCase{"old_vga", OldVga, false},
                                           PublicationCase{"display_other", OtherDisplay, false}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

class PublicationTest : public VideoBindingFixture {};

// The other side of that rule: a VGA-compatible controller whose BIOS has neither VBE nor
// mode 12h but answers the text requests keeps the mini port and its console.
TEST_F(PublicationTest, BiosWithoutMode12ButWithTextModesKeepsTheMiniPort) {
  Boot(VgaDisplay);
  // Mode 12h, with or without the no-clear bit, unanswered: the adapter keeps its mode.
  Bios.Video().SetAxHandler(0x0012, nullptr);
  Bios.Video().SetAxHandler(0x0092, nullptr);

  ASSERT_EQ(Sim.Connect(Controller), EFI_SUCCESS);

  EXPECT_NE(MiniPort(), nullptr);
  EXPECT_TRUE(GraphicsHandles().empty());
  EXPECT_TRUE(Sim.Handles().HasProtocol(Controller, gEfiSimpleTextOutProtocolGuid));
  EXPECT_EQ(Sim.Disconnect(Controller), EFI_SUCCESS);
}

TEST_F(PublicationTest, ChildPathIsParentPlusDefaultDisplayNodeOrFirstRemainingNode) {
  Boot(VgaDisplay);
  const std::vector<UINT8> Parent(Pci.DevicePathBytes().begin(), Pci.DevicePathBytes().end() - 4);
  const std::vector<UINT8> End(std::begin(EndNodeBytes), std::end(EndNodeBytes));
  const std::vector<UINT8> Default(std::begin(DefaultDisplayNodeBytes), std::end(DefaultDisplayNodeBytes));
  // Remaining path of two nodes: an _ADR of another output, then a vendor-less ACPI node.
  const std::vector<UINT8> OtherAdr = {0x02, 0x03, 0x08, 0x00, 0x10, 0x03, 0x01, 0x80};
  std::vector<UINT8> Remaining = Concat(OtherAdr, {{0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 1, 0, 0, 0}, End});

  // What a boot manager hands over when the console path names the adapter itself: only
  // the End node (either end subtype, the type with or without its top bit). A first node
  // shorter than its header names nothing.
  std::vector<UINT8> EndOnly = End;
  std::vector<UINT8> EndTypedFF = {0xFF, 0xFF, 0x04, 0x00};
  std::vector<UINT8> EndInstance = {0x7F, 0x01, 0x04, 0x00, 0x7F, 0xFF, 0x04, 0x00};
  std::vector<UINT8> Length0 = Concat({0x02, 0x03, 0x00, 0x00}, {OtherAdr, End});
  std::vector<UINT8> Length3 = Concat({0x02, 0x03, 0x03, 0x00}, {OtherAdr, End});
  // Type 0 is no node type: a path walk stops there, so it names nothing either.
  std::vector<UINT8> Type0 = Concat({0x00, 0x03, 0x08, 0x00, 0x10, 0x03, 0x01, 0x80}, {End});
  auto AsPath = [](std::vector<UINT8> &Bytes) {
    return reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(Bytes.data());
  };

  struct {
    const char *Name;
    EFI_DEVICE_PATH_PROTOCOL *Remaining;
    std::vector<UINT8> Expected;
  } Cases[] = {
      {"no remaining path", nullptr, Concat(Parent, {Default, End})},
      {"remaining path", AsPath(Remaining), Concat(Parent, {OtherAdr, End})},
      {"only the End node", AsPath(EndOnly), Concat(Parent, {Default, End})},
      {"only the End node, typed 0xFF", AsPath(EndTypedFF), Concat(Parent, {Default, End})},
      {"End-of-instance node first", AsPath(EndInstance), Concat(Parent, {Default, End})},
      {"first node of length 0", AsPath(Length0), Concat(Parent, {Default, End})},
      {"first node of length 3", AsPath(Length3), Concat(Parent, {Default, End})},
      {"first node of type 0", AsPath(Type0), Concat(Parent, {Default, End})},
  };
  for (auto &Case : Cases) {
    SCOPED_TRACE(Case.Name);
    ASSERT_EQ(Start(Case.Remaining), EFI_SUCCESS);
    auto Children = Sim.Handles().ChildrenOf(Controller, Image);
    ASSERT_EQ(Children.size(), 1u);
    auto *Path = static_cast<EFI_DEVICE_PATH_PROTOCOL *>(
        Sim.Handles().Interface(Children[0], gEfiDevicePathProtocolGuid));
    ASSERT_NE(Path, nullptr);
    EXPECT_EQ(PathBytes(Path), Case.Expected);
    EXPECT_EQ(Stop({Children[0]}), EFI_SUCCESS);
    EXPECT_EQ(Stop(), EFI_SUCCESS);
  }
}

// Runs one Start and Stop to learn the ordinal of a call within Start.
class ChildPublicationFailureTest : public VideoBindingFixture {
 protected:
  // The ordinal, within Start, of the pool allocation that holds the child's path, and
  // the number of OpenProtocol calls Start makes (the child open is its last).
  void MeasureStart(UINTN *PathAllocation, UINTN *Opens) {
    const UINTN PoolBefore = Sim.Boot().PoolAllocationsMade();
    const UINTN OpensBefore = Sim.Boot().Calls(Service::OpenProtocol);
    ASSERT_EQ(Start(), EFI_SUCCESS);
    *Opens = Sim.Boot().Calls(Service::OpenProtocol) - OpensBefore;
    auto Children = Sim.Handles().ChildrenOf(Controller, Image);
    ASSERT_EQ(Children.size(), 1u);
    const auto *Pool = Sim.Boot().FindPool(Sim.Handles().Interface(Children[0], gEfiDevicePathProtocolGuid));
    ASSERT_NE(Pool, nullptr);
    *PathAllocation = Pool->Sequence - PoolBefore;
    ASSERT_EQ(Stop({Children[0]}), EFI_SUCCESS);
    ASSERT_EQ(Stop(), EFI_SUCCESS);
    Pci.ClearCalls();
    Pci.EnabledAttributes = BusDecoding;
    Bios.ClearLogs();
  }

  // The PCI bus left I/O and memory decoding on; the failing Start must leave it so.
  static constexpr UINT64 BusDecoding = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY;

  void ExpectNothingLeftOfStart() {
    EXPECT_TRUE(GraphicsHandles().empty());
    EXPECT_TRUE(Sim.Handles().HandlesWith(gEfiEdidDiscoveredProtocolGuid).empty());
    EXPECT_TRUE(Sim.Handles().HandlesWith(gEfiEdidActiveProtocolGuid).empty());
    EXPECT_EQ(Sim.Handles().HandlesWith(gEfiDevicePathProtocolGuid), std::vector<EFI_HANDLE>{Controller});
    EXPECT_EQ(MiniPort(), nullptr);
    EXPECT_TRUE(PciIoOpens().empty());
    auto Calls = Pci.AttributeCalls();
    ASSERT_FALSE(Calls.empty());
    EXPECT_EQ(Calls.back(), std::make_pair(EfiPciIoAttributeOperationSet, BusDecoding));
    EXPECT_EQ(Pci.EnabledAttributes, BusDecoding);
    // The planar fallback had switched to mode 12h: the adapter goes back in text mode 3,
    // by the same two requests as at Stop (mode 3, then the ROM 8x16 font).
    EXPECT_TRUE(Text.InTextMode());
    EXPECT_EQ(Text.VideoMode(), 0x03);
    const std::vector<UINT16> Ax = Bios.AxSequence();
    ASSERT_GE(Ax.size(), 2u);
    EXPECT_EQ(Ax[Ax.size() - 2], 0x0003);
    EXPECT_EQ(Ax[Ax.size() - 1], 0x1114);
  }
};

TEST_F(ChildPublicationFailureTest, NoPoolForTheChildPathFailsStartAndPublishesNothing) {
  Boot(VgaDisplay);
  UINTN PathAllocation = 0, Opens = 0;
  MeasureStart(&PathAllocation, &Opens);
  ASSERT_GT(PathAllocation, 0u);

  Sim.Boot().FailCall(Service::AllocatePool, PathAllocation);
  EXPECT_EQ(Start(), EFI_OUT_OF_RESOURCES);
  ExpectNothingLeftOfStart();
}

TEST_F(ChildPublicationFailureTest, RefusedChildOpenUninstallsTheChildBeforeReleasingTheRecord) {
  Boot(VgaDisplay);
  UINTN PathAllocation = 0, Opens = 0;
  MeasureStart(&PathAllocation, &Opens);

  const UINTN UninstallsBefore = Sim.Boot().Calls(Service::UninstallMultipleProtocolInterfaces);
  Sim.Boot().FailCall(Service::OpenProtocol, Opens, EFI_ACCESS_DENIED);
  EXPECT_EQ(Start(), EFI_ACCESS_DENIED);
  EXPECT_EQ(Sim.Boot().Calls(Service::UninstallMultipleProtocolInterfaces), UninstallsBefore + 1);
  ExpectNothingLeftOfStart();
}

// The adapter is handed back in 80x25 colour text with the 8x16 ROM font, screen cleared,
// whichever way the controller was published.
TEST_P(PublicationByClassTest, TeardownLeavesEightyByTwentyFiveTextWithTheRomFont) {
  const PublicationCase &Case = GetParam();
  Boot(Case.Class);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  auto Children = Sim.Handles().ChildrenOf(Controller, Image);
  Text.Fill(0x1E41);
  Bios.ClearLogs();

  EXPECT_EQ(Stop(Children), EFI_SUCCESS);
  if (Case.Graphics) EXPECT_EQ(Stop(), EFI_SUCCESS);

  const auto &Calls = Bios.Int86Calls();
  ASSERT_EQ(Calls.size(), 2u);
  EXPECT_EQ(Calls[0].Interrupt, 0x10);
  EXPECT_EQ(Calls[0].Before.X.AX, 0x0003);
  EXPECT_EQ(Calls[1].Interrupt, 0x10);
  EXPECT_EQ(Calls[1].Before.X.AX, 0x1114);
  EXPECT_EQ(Calls[1].Before.H.BL, 0x00);
  EXPECT_TRUE(Text.InTextMode());
  EXPECT_EQ(Text.VideoMode(), 0x03);
  EXPECT_EQ(Text.FontHeight(), 16);
  EXPECT_EQ(Text.Rows(), 25u);
  EXPECT_EQ(Text.Cell(0, 0), sim::VgaTextScreen::PowerOnCell);
  EXPECT_EQ(Text.Cell(79, 24), sim::VgaTextScreen::PowerOnCell);
}

class StopTest : public VideoBindingFixture {};

TEST_F(StopTest, WithoutChildrenAfterTheChildIsGoneOnlyClosesPciIo) {
  Boot(VgaDisplay);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  auto Children = Sim.Handles().ChildrenOf(Controller, Image);
  ASSERT_EQ(Stop(Children), EFI_SUCCESS);
  const UINT64 Enabled = Pci.EnabledAttributes;
  ASSERT_EQ(PciIoOpens().size(), 1u) << "the controller's own open stays until then";
  Bios.ClearLogs();
  Pci.ClearCalls();

  EXPECT_EQ(Stop(), EFI_SUCCESS);

  EXPECT_TRUE(PciIoOpens().empty());
  EXPECT_TRUE(Bios.Int86Calls().empty());
  EXPECT_TRUE(Pci.AttributeCalls().empty());
  EXPECT_EQ(Pci.EnabledAttributes, Enabled) << "decoding stays enabled";
}

EFI_STATUS EFIAPI RefuseController(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RefuseStop(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, UINTN, EFI_HANDLE *) {
  return EFI_DEVICE_ERROR;
}

TEST_F(StopTest, ContinuesPastAChildThatRefusesItsUninstall) {
  Boot(VgaDisplay);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  // A second child of the same controller, made the way Start makes one.
  const std::vector<UINT8> SecondNode = {0x02, 0x03, 0x08, 0x00, 0x10, 0x03, 0x01, 0x80, 0x7F, 0xFF, 0x04, 0x00};
  ASSERT_EQ(CreateVideoChild(Binding(), Controller, Pci.Protocol(), Bios.Protocol(), Pci.DevicePath(),
                             reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(SecondNode.data()))),
            EFI_SUCCESS);
  auto Children = Sim.Handles().ChildrenOf(Controller, Image);
  ASSERT_EQ(Children.size(), 2u);
  const EFI_HANDLE First = Children[0], Second = Children[1];

  // Another driver holds the first child's graphics output and cannot be stopped: the
  // firmware cannot take that child's protocols away.
  EFI_DRIVER_BINDING_PROTOCOL Consumer = {RefuseController, RefuseController, RefuseStop, 1, Image, nullptr};
  Consumer.DriverBindingHandle = Sim.Handles().Install(nullptr, gEfiDriverBindingProtocolGuid, &Consumer);
  VOID *Held = nullptr;
  ASSERT_EQ(Sim.Handles().OpenProtocol(First, &gEfiGraphicsOutputProtocolGuid, &Held,
                                       Consumer.DriverBindingHandle, First, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  Bios.ClearLogs();

  EXPECT_EQ(Stop({First, Second}), EFI_DEVICE_ERROR);

  EXPECT_FALSE(Sim.Handles().IsHandle(Second)) << "the second child is destroyed";
  EXPECT_EQ(Sim.Handles().Protocols(First).size(), 4u) << "the first keeps its protocols";
  EXPECT_EQ(Sim.Handles().ChildrenOf(Controller, Image), std::vector<EFI_HANDLE>{First})
      << "and its child-controller open";
  EXPECT_EQ(Bios.AxSequence(), (std::vector<UINT16>{0x0003, 0x1114})) << "one teardown, the second's";

  // Once the consumer lets go, the first child goes too.
  ASSERT_EQ(Sim.Handles().CloseProtocol(First, &gEfiGraphicsOutputProtocolGuid,
                                        Consumer.DriverBindingHandle, First),
            EFI_SUCCESS);
  Sim.Handles().Uninstall(Consumer.DriverBindingHandle, gEfiDriverBindingProtocolGuid, &Consumer);
  EXPECT_EQ(Stop({First}), EFI_SUCCESS);
  EXPECT_EQ(Stop(), EFI_SUCCESS);
  EXPECT_TRUE(PciIoOpens().empty());
}

// A text console on the mini port whose user will not let go: the mini port cannot be
// taken away, and the driver stays bound exactly as before, so a later connect does not
// run Start (and the option ROM) again on the live adapter.
TEST_F(StopTest, ARefusedStopOfTheMiniPortKeepsTheDriverBound) {
  Boot(OtherDisplay);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  ASSERT_NE(MiniPort(), nullptr);
  // The video driver's own: a console that the firmware's connect after the refusal
  // tries on the controller opens PCI I/O to look at it as well.
  const auto VideoOpens = [this] {
    std::vector<sim::OpenRecord> Mine;
    for (const sim::OpenRecord &Open : PciIoOpens())
      if (Open.AgentHandle == Image) Mine.push_back(Open);
    return Mine;
  };
  const auto OpensBefore = VideoOpens();
  EFI_DRIVER_BINDING_PROTOCOL Consumer = {RefuseController, RefuseController, RefuseStop, 1, Image, nullptr};
  Consumer.DriverBindingHandle = Sim.Handles().Install(nullptr, gEfiDriverBindingProtocolGuid, &Consumer);
  VOID *Held = nullptr;
  ASSERT_EQ(Sim.Handles().OpenProtocol(Controller, &gEfiVgaMiniPortProtocolGuid, &Held,
                                       Consumer.DriverBindingHandle, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER),
            EFI_SUCCESS);
  Bios.ClearLogs();

  EXPECT_TRUE(EFI_ERROR(Stop()));

  EXPECT_NE(MiniPort(), nullptr);
  EXPECT_EQ(VideoOpens(), OpensBefore) << "Start's own open stays";
  EXPECT_EQ(Supported(), EFI_ALREADY_STARTED);
  (void)Sim.Connect(Controller);
  EXPECT_TRUE(Bios.InstallPciRomCalls().empty()) << "no second Start";
  EXPECT_TRUE(Bios.Int86Calls().empty()) << "the adapter is left alone";

  ASSERT_EQ(Sim.Handles().CloseProtocol(Controller, &gEfiVgaMiniPortProtocolGuid,
                                        Consumer.DriverBindingHandle, Controller),
            EFI_SUCCESS);
  Sim.Handles().Uninstall(Consumer.DriverBindingHandle, gEfiDriverBindingProtocolGuid, &Consumer);
  EXPECT_EQ(Stop(), EFI_SUCCESS);
  for (const sim::OpenRecord &Open : PciIoOpens()) EXPECT_NE(Open.AgentHandle, Image) << "the video driver let go";
  EXPECT_EQ(MiniPort(), nullptr);
}

TEST_F(StopTest, StopOfAHandleWithoutAVideoRecordFails) {
  Boot(VgaDisplay);
  ASSERT_EQ(Start(), EFI_SUCCESS);
  auto Children = Sim.Handles().ChildrenOf(Controller, Image);
  EFI_HANDLE Stranger = Sim.Handles().Install(nullptr, gEfiDevicePathProtocolGuid, Pci.DevicePath());

  EXPECT_EQ(Stop({Stranger}), EFI_DEVICE_ERROR);
  EXPECT_EQ(DestroyVideoChild(Binding(), Controller, Stranger), EFI_UNSUPPORTED);
  EXPECT_EQ(Sim.Handles().ChildrenOf(Controller, Image), Children);

  Sim.Handles().Uninstall(Stranger, gEfiDevicePathProtocolGuid, Pci.DevicePath());
  EXPECT_EQ(Stop(Children), EFI_SUCCESS);
  EXPECT_EQ(Stop(), EFI_SUCCESS);
}

// Through the dispatcher, as the boot manager connects and disconnects: the text console
// binds to the mini port and is stopped first; nothing of either driver is left after.
TEST_P(PublicationByClassTest, ConnectAndDisconnectLeaveNoPoolOrPages) {
  const PublicationCase &Case = GetParam();
  Boot(Case.Class);
  const auto PoolBefore = Sim.Boot().LivePool().size();
  const auto PagesBefore = Sim.Boot().LivePages().size();

  ASSERT_EQ(Sim.Connect(Controller), EFI_SUCCESS);
  EXPECT_EQ(Sim.Handles().DriversManaging(Controller).empty(), false);
  EXPECT_EQ(Sim.Disconnect(Controller), EFI_SUCCESS);

  EXPECT_EQ(Sim.Boot().LivePool().size(), PoolBefore);
  EXPECT_EQ(Sim.Boot().LivePages().size(), PagesBefore);
  EXPECT_TRUE(PciIoOpens().empty());
  EXPECT_EQ(MiniPort(), nullptr);
  EXPECT_TRUE(GraphicsHandles().empty());
}

}  // namespace
}  // namespace video_binding
