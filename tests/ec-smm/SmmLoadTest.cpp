// The two-phase load: the boot-service copy has the SMM core load the image file again,
// and the copy inside SMM registers its callback, routes GPI 1 and notifies the EC.
#include "EcSmmPlatform.h"

namespace ectest {
namespace {

using sim::Service;

class SmmLoadTest : public EcSmmFixture {};

TEST_F(SmmLoadTest, WithoutSmmBaseTheEntryReturnsLocateStatusAndCallsNothingElse) {
  EXPECT_EQ(StartImage(), EFI_NOT_FOUND);
  for (unsigned S = 0; S < static_cast<unsigned>(Service::Count); ++S) {
    const auto Which = static_cast<Service>(S);
    EXPECT_EQ(Sim.Boot().Calls(Which), Which == Service::LocateProtocol ? 1u : 0u)
        << sim::ServiceName(Which);
  }
  EXPECT_TRUE(Sim.Ports().Trace().empty());
  EXPECT_EQ(Sim.Variables().CallCount(), 0u);
  EXPECT_EQ(Smm.InSmmCalls(), 0u);
  EXPECT_TRUE(Smm.Registers().empty());
}

TEST_F(SmmLoadTest, OutsideSmmRegistersTheImageFileByItsCompletePathAndFreesIt) {
  ArrangeSmmPlatform();
  EXPECT_EQ(StartImage(), EFI_SUCCESS);

  ASSERT_EQ(Smm.Registers().size(), 1u);
  const sim::SmmCore::RegisterCall &Call = Smm.Registers()[0];
  // One path: the device's nodes, then the file's, then a single end node.
  EXPECT_EQ(Call.FilePath, WithEnd(Joined(DeviceNodes, FileNodes)));
  EXPECT_TRUE(Call.PathWasLivePool);
  EXPECT_EQ(Call.SourceBuffer, nullptr);
  EXPECT_EQ(Call.SourceSize, 0u);
  EXPECT_TRUE(Call.HandleOutGiven);
  EXPECT_EQ(Call.LegacyIA32Binary, FALSE);
  EXPECT_EQ(Call.Result, EFI_SUCCESS);

  EXPECT_EQ(Sim.Boot().Calls(Service::AllocatePool), 1u);
  EXPECT_EQ(Sim.Boot().Calls(Service::FreePool), 1u);
  EXPECT_TRUE(Sim.Boot().LivePool().empty());
  // The outside copy's globals: no SMM system table, the boot-time runtime services.
  EXPECT_EQ(gServiceGlobals.ImageHandle, Image);
  EXPECT_EQ(gServiceGlobals.SmmBase, Smm.Protocol());
  EXPECT_EQ(gServiceGlobals.SmmSystemTable, nullptr);
  EXPECT_EQ(gServiceGlobals.RuntimeServices, Sim.RuntimeServicesTable());
}

TEST_F(SmmLoadTest, TheEntryReturnsRegistersStatusAndFreesThePathWhenRegisterFails) {
  const EFI_STATUS Failures[] = {EFI_OUT_OF_RESOURCES, EFI_ACCESS_DENIED, EFI_UNSUPPORTED,
                                 EFI_LOAD_ERROR};
  for (EFI_STATUS Failure : Failures) {
    EcMachine Fresh;  // the current platform for this case
    Fresh.ArrangeSmmPlatform();
    Fresh.Smm.FailRegister(Failure);
    EXPECT_EQ(Fresh.StartImage(), Failure) << std::hex << Failure;
    EXPECT_EQ(Fresh.Smm.Registers().size(), 1u) << std::hex << Failure;
    EXPECT_EQ(Fresh.Sim.Boot().Calls(Service::FreePool), 1u) << std::hex << Failure;
    EXPECT_TRUE(Fresh.Sim.Boot().LivePool().empty()) << std::hex << Failure;
    EXPECT_EQ(Fresh.Smm.SmmImageHandle(), nullptr) << std::hex << Failure;
    EXPECT_TRUE(Fresh.Sim.Ports().Trace().empty()) << std::hex << Failure;
  }
}

TEST_F(SmmLoadTest, ACoreThatCannotFindTheFileFailsRegisterAndTheEntryPassesItOn) {
  ArrangeSmmPlatform();
  Smm.SetImageFile(WithEnd(FileNodes));  // the core knows the file by another path
  EXPECT_EQ(StartImage(), EFI_NOT_FOUND);
  EXPECT_EQ(Sim.Boot().Calls(Service::FreePool), 1u);
  EXPECT_EQ(Smm.SmmImageHandle(), nullptr);
}

TEST_F(SmmLoadTest, AMissingLoadedImageOrDevicePathReturnsHandleProtocolsStatus) {
  struct Case {
    const char *Name;
    UINTN FailingCall;  // which HandleProtocol fails
    EFI_STATUS Status;
  };
  const Case Cases[] = {
      {"loaded image", 1, EFI_UNSUPPORTED},
      {"loaded image, other error", 1, EFI_INVALID_PARAMETER},
      {"device path", 2, EFI_UNSUPPORTED},
      {"device path, other error", 2, EFI_DEVICE_ERROR},
  };
  ArrangeSmmPlatform();
  for (const Case &C : Cases) {
    Sim.Boot().ClearFailures();
    gServiceGlobals = {};
    const UINTN Before = Sim.Boot().Calls(Service::HandleProtocol);
    Sim.Boot().FailCall(Service::HandleProtocol, C.FailingCall, C.Status);
    EXPECT_EQ(StartImage(), C.Status) << C.Name;
    EXPECT_EQ(Sim.Boot().Calls(Service::HandleProtocol) - Before, C.FailingCall) << C.Name;
    EXPECT_TRUE(Smm.Registers().empty()) << C.Name;
    EXPECT_EQ(Sim.Boot().Calls(Service::AllocatePool), 0u) << C.Name;
  }
}

TEST_F(SmmLoadTest, AnImageHandleWithoutLoadedImageIsRefusedAsTheFirmwareRefusesIt) {
  ArrangeSmmPlatform();
  static UINT8 Anything;
  const EFI_GUID Other = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EFI_HANDLE Bare = Sim.Handles().Install(nullptr, Other, &Anything);
  const EFI_STATUS Status = SmmDriverEntry(Bare, Sim.SystemTable());
  EXPECT_TRUE(EFI_ERROR(Status));
  EXPECT_TRUE(Smm.Registers().empty());
}

TEST_F(SmmLoadTest, WhenTheCompletePathCannotBeAllocatedNothingIsRegisteredOrFreed) {
  ArrangeSmmPlatform();
  Sim.Boot().FailAllocation(1);
  EXPECT_EQ(StartImage(), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE(Smm.Registers().empty());
  EXPECT_EQ(Sim.Boot().Calls(Service::FreePool), 0u);
  EXPECT_TRUE(Sim.Ports().Trace().empty());
}

TEST_F(SmmLoadTest, InsideSmmTheCopyRegistersItsCallbackBeforeAnyPortAccess) {
  ArrangeSmmPlatform();
  ASSERT_EQ(StartImage(), EFI_SUCCESS);
  ASSERT_EQ(Smm.SmmEntryStatus(), EFI_SUCCESS);
  EXPECT_NE(Smm.SmmImageHandle(), nullptr);
  EXPECT_NE(Smm.SmmImageHandle(), Image);

  ASSERT_EQ(Smm.Callbacks().size(), 1u);
  const sim::SmmCore::CallbackRegistration &R = Smm.Callbacks()[0];
  EXPECT_EQ(R.SmmImageHandle, Smm.SmmImageHandle());
  EXPECT_EQ(R.Callback, &EcSmiCallback);
  EXPECT_EQ(R.MakeLast, FALSE);
  EXPECT_EQ(R.FloatingPointSave, FALSE);
  EXPECT_EQ(R.PortTraceLength, 0u);
  EXPECT_EQ(R.Result, EFI_SUCCESS);

  // The copy's own globals, apart from the outside copy's.
  const ServiceGlobals &Copy = Smm.SmmGlobals();
  EXPECT_EQ(Copy.ImageHandle, Smm.SmmImageHandle());
  EXPECT_EQ(Copy.SystemTable, Sim.SystemTable());
  EXPECT_EQ(Copy.SmmBase, Smm.Protocol());
  EXPECT_EQ(Copy.SmmSystemTable, Smm.Smst());
  EXPECT_EQ(Copy.RuntimeServices, Smm.SmmRuntimeServices());
  EXPECT_EQ(gServiceGlobals.ImageHandle, Image);
}

TEST_F(SmmLoadTest, InsideSmmGpi1IsRoutedAndCommand88SentOnce) {
  ArrangeSmmPlatform();
  ASSERT_EQ(StartImage(), EFI_SUCCESS);
  EXPECT_EQ(PortRuns(), Concat({ExpectedRouting(), ExpectedCommand88()}));
  const std::vector<sim::PciConfigPorts::ConfigWrite> Routed = {
      {0, 0x1F, 0, 0xB8, 4, 0xDEADBEE4}};
  EXPECT_EQ(Pci.Writes(), Routed);
  EXPECT_EQ(Pci.Read32(0, 0x1F, 0, 0xB8), 0xDEADBEE4u);
  const std::vector<sim::EmbeddedController::Command> Only88 = {{0x88, {}}};
  EXPECT_EQ(Ec.Commands(), Only88);
  EXPECT_EQ(Ec.Overruns(), 0u);
  // GPI 1 is armed: once it fires, SMI# is asserted.
  EXPECT_EQ(Events.Value(sim::EventRegisters::EnablePort), Enable1);
  EXPECT_EQ(Events.Value(sim::EventRegisters::Enable2Port), Enable2);
  EXPECT_EQ(SmiSources(), 0);
  Events.Raise(sim::EventRegisters::StatusPort, 0x0002);
  EXPECT_EQ(SmiSources(), 0x0002);

  // SMIs with and without the event never send 0x88 again.
  Smi();
  Smi();
  ASSERT_EQ(Ec.Commands().size(), 3u);
  EXPECT_EQ(Ec.Commands()[1].Code, 0x89);
  EXPECT_EQ(Ec.Commands()[2].Code, 0x8A);
}

TEST_F(SmmLoadTest, TheBooleanOfInSmmDecidesThePathWhateverItsStatus) {
  ArrangeSmmPlatform();
  Smm.SetInSmmStatus(EFI_DEVICE_ERROR);
  EXPECT_EQ(StartImage(), EFI_SUCCESS);
  EXPECT_EQ(Smm.Registers().size(), 1u);
  EXPECT_EQ(Smm.Callbacks().size(), 1u);
  EXPECT_EQ(Smm.InSmmCalls(), 2u);
}

// Without a callback nothing would service GPI 1: it is routed and the controller
// notified, but its enable bits stay clear, so the input raises no SMI.
TEST_F(SmmLoadTest, ARefusedCallbackRegistrationRoutesAndNotifiesButLeavesGpi1Disabled) {
  const EFI_STATUS Refusals[] = {EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER, EFI_UNSUPPORTED};
  for (EFI_STATUS Refusal : Refusals) {
    EcMachine Fresh;
    Fresh.ArrangeSmmPlatform();
    Fresh.Smm.FailRegisterCallback(Refusal);
    EXPECT_EQ(Fresh.StartImage(), EFI_SUCCESS) << std::hex << Refusal;
    EXPECT_EQ(Fresh.Smm.SmmEntryStatus(), EFI_SUCCESS) << std::hex << Refusal;
    EXPECT_EQ(Fresh.PortRuns(), Concat({ExpectedRouting(false), ExpectedCommand88()}))
        << std::hex << Refusal;
    EXPECT_EQ(Fresh.Pci.Read32(0, 0x1F, 0, 0xB8), 0xDEADBEE4u) << std::hex << Refusal;
    EXPECT_EQ(Fresh.Ec.Commands(), (std::vector<sim::EmbeddedController::Command>{{0x88, {}}}))
        << std::hex << Refusal;
    EXPECT_EQ(Fresh.Events.Value(sim::EventRegisters::EnablePort), Enable1 & ~0x0002)
        << std::hex << Refusal;
    EXPECT_EQ(Fresh.Events.Value(sim::EventRegisters::Enable2Port), Enable2 & ~0x0002)
        << std::hex << Refusal;

    Fresh.Events.Raise(sim::EventRegisters::StatusPort, 0x0002);
    Fresh.Events.Raise(sim::EventRegisters::Status2Port, 0x0002);
    EXPECT_EQ(Fresh.SmiSources(), 0) << std::hex << Refusal;
    EXPECT_TRUE(Fresh.Smm.TriggerSmi().empty()) << std::hex << Refusal;
    EXPECT_EQ(Fresh.Smm.SmiEntries(), 1u) << std::hex << Refusal;
  }
}

TEST_F(SmmLoadTest, FailuresInsideSmmBeforeRegistrationLeaveTheHardwareAlone) {
  struct Case {
    const char *Name;
    bool FailSmst;  // else the second LocateProtocol of the copy fails
    EFI_STATUS Status;
  };
  const Case Cases[] = {
      {"GetSmstLocation", true, EFI_DEVICE_ERROR},
      {"LocateProtocol in the initialisation", false, EFI_NOT_FOUND},
  };
  for (const Case &C : Cases) {
    EcMachine Fresh;
    Fresh.ArrangeSmmPlatform();
    if (C.FailSmst) {
      Fresh.Smm.FailGetSmstLocation(C.Status);
    } else {
      // Outside copy, copy's load path, copy's initialisation.
      Fresh.Sim.Boot().FailCall(Service::LocateProtocol, 3, C.Status);
    }

    // The core passes the copy's failing entry status back through Register.
    EXPECT_EQ(Fresh.StartImage(), C.Status) << C.Name;
    EXPECT_EQ(Fresh.Smm.SmmEntryStatus(), C.Status) << C.Name;
    EXPECT_TRUE(Fresh.Smm.Callbacks().empty()) << C.Name;
    EXPECT_TRUE(Fresh.Sim.Ports().Trace().empty()) << C.Name;
    EXPECT_TRUE(Fresh.Sim.Boot().LivePool().empty()) << C.Name;
    if (C.FailSmst) {
      EXPECT_EQ(Fresh.Smm.SmmGlobals().RuntimeServices, Fresh.Sim.RuntimeServicesTable())
          << C.Name;
      EXPECT_EQ(Fresh.Smm.SmmGlobals().SmmSystemTable, nullptr) << C.Name;
    }
  }
}

}  // namespace
}  // namespace ectest
