// The SMI callback: the Setup option and GPI 1's status decide, and a pending event is
// masked, acknowledged, moved between the EC and port 0x810, and unmasked.
#include "EcSmmPlatform.h"

namespace ectest {
namespace {

constexpr UINT16 StatusPort = sim::EventRegisters::StatusPort;
constexpr UINT16 Status2Port = sim::EventRegisters::Status2Port;
constexpr UINT16 EnablePort = sim::EventRegisters::EnablePort;
constexpr UINT16 Enable2Port = sim::EventRegisters::Enable2Port;

// The full service after the initialisation above: GPI 1 pending in 0x82A together
// with bit 6, bit 10 pending in 0x83A; the controller answers 0xC3 after one busy
// status read per step; port 0x810 reads back 0x3C.
const std::vector<PortAccess> &FullService() {
  static const std::vector<PortAccess> Trace = {
      In(0x82A, 2, 0x0042),                          // the gate
      In(0x82E, 2, 0xA5A7), Out(0x82E, 2, 0xA5A5),   // mask
      In(0x838, 2, 0x5A5A), Out(0x838, 2, 0x5A58),
      In(0x82A, 2, 0x0042), Out(0x82A, 2, 0x0042),   // acknowledge, other bits as read
      In(0x83A, 2, 0x0400), Out(0x83A, 2, 0x0402),
      // Command 0x89 with 0x01, 0xF0.
      In(0x62, 1, 0x00), In(0x66, 1, 0x08),
      Out(0x66, 1, 0x89), In(0x66, 1, 0x0A), In(0x66, 1, 0x08),
      Out(0x62, 1, 0x01), In(0x66, 1, 0x02), In(0x66, 1, 0x00),
      Out(0x62, 1, 0xF0), In(0x66, 1, 0x02), In(0x66, 1, 0x00),
      In(0x66, 1, 0x00), In(0x66, 1, 0x01),          // OBF awaited
      In(0x62, 1, 0xC3),                             // the answer
      Out(0x810, 1, 0xC3), In(0x810, 1, 0x3C),
      // Command 0x8A with 0x01, 0xF1 and the byte read back.
      In(0x62, 1, 0xC3), In(0x66, 1, 0x00),
      Out(0x66, 1, 0x8A), In(0x66, 1, 0x0A), In(0x66, 1, 0x08),
      Out(0x62, 1, 0x01), In(0x66, 1, 0x02), In(0x66, 1, 0x00),
      Out(0x62, 1, 0xF1), In(0x66, 1, 0x02), In(0x66, 1, 0x00),
      Out(0x62, 1, 0x3C), In(0x66, 1, 0x02), In(0x66, 1, 0x00),
      In(0x838, 2, 0x5A58), Out(0x838, 2, 0x5A5A),   // unmask, 0x838 first
      In(0x82E, 2, 0xA5A5), Out(0x82E, 2, 0xA5A7),
  };
  return Trace;
}

class EcEventServiceTest : public EcSmmTest {
 protected:
  void SetUp() override {
    ArrangeSmmPlatform();
    Mailbox.SetReadBack(0x3C);
  }
  void RaiseGpi1() {
    Events.Raise(StatusPort, 0x0042);
    Events.Raise(Status2Port, 0x0400);
  }
};

TEST_F(EcEventServiceTest, TheOptionAndGpi1StatusDecideWhatTheCallbackDoes) {
  struct Case {
    const char *Name;
    UINT8 Option;
    UINT16 Pending;  // raised in 0x82A before the SMI
    std::vector<PortAccess> Trace;
  };
  const Case Cases[] = {
      {"option off, GPI 1 pending", 0x00, 0x0042, {}},
      {"option on, GPI 1 clear", 0x01, 0x0040, {In(0x82A, 2, 0x0040)}},
      {"option 0x80, GPI 1 clear", 0x80, 0xFFFD, {In(0x82A, 2, 0xFFFD)}},
      {"option on, GPI 1 pending", 0x01, 0x0042, FullService()},
      {"option 0xFF, GPI 1 pending", 0xFF, 0x0042, FullService()},
  };
  for (const Case &C : Cases) {
    EcMachine Fresh;  // a fresh machine per case, made current
    Fresh.ArrangeSmmPlatform(C.Option);
    Fresh.Mailbox.SetReadBack(0x3C);
    Fresh.LoadAndClear();
    Fresh.Events.Raise(StatusPort, C.Pending);
    Fresh.Events.Raise(Status2Port, 0x0400);

    const std::vector<EFI_STATUS> Results = Fresh.Smm.TriggerSmi();
    EXPECT_EQ(Results, std::vector<EFI_STATUS>{EFI_SUCCESS}) << C.Name;
    EXPECT_EQ(Fresh.PortRuns(), Runs(C.Trace)) << C.Name;
    ASSERT_EQ(Fresh.Smm.SmmVariables().CallCount(), 1u) << C.Name;
    const sim::GetVariableCall &Get = Fresh.Smm.SmmVariables().Calls()[0];
    EXPECT_EQ(Get.Name, SetupName) << C.Name;
    EXPECT_EQ(CompareBytes(&Get.Guid, &SetupGuid, sizeof(EFI_GUID)), 0) << C.Name;
    EXPECT_EQ(Get.DataSizeIn, 170u) << C.Name;
    EXPECT_EQ(Get.Result, EFI_SUCCESS) << C.Name;
    EXPECT_EQ(Fresh.Sim.Variables().CallCount(), 0u) << C.Name;
  }
}

TEST_F(EcEventServiceTest, TheValueReadBackFromPort0x810IsWhatTheEcIsTold) {
  LoadAndClear();
  RaiseGpi1();
  Smi();
  EXPECT_EQ(Runs(Sim.Ports().Trace()), Runs(FullService()));
  EXPECT_EQ(Mailbox.Writes(), std::vector<UINT8>{0xC3});
  const std::vector<sim::EmbeddedController::Command> Expected = {
      {0x88, {}}, {0x89, {0x01, 0xF0}}, {0x8A, {0x01, 0xF1, 0x3C}}};
  EXPECT_EQ(Ec.Commands(), Expected);
  EXPECT_EQ(Ec.Overruns(), 0u);
}

TEST_F(EcEventServiceTest, WithoutReadBackSubstitutionTheAnswerGoesRoundUnchanged) {
  Mailbox.SetReadBack(std::nullopt);
  Ec.SetReadAnswer(0x7E);
  LoadAndClear();
  RaiseGpi1();
  Smi();
  ASSERT_EQ(Ec.Commands().size(), 3u);
  EXPECT_EQ(Ec.Commands()[2], (sim::EmbeddedController::Command{0x8A, {0x01, 0xF1, 0x7E}}));
}

TEST_F(EcEventServiceTest, StatusWordsAreWrittenBackWithEveryBitReadAndBit1Set) {
  struct Case {
    const char *Name;
    UINT16 Status1, Status2;  // pending at the SMI (0x82A always with bit 1)
  };
  const Case Cases[] = {
      {"only GPI 1", 0x0002, 0x0000},
      {"all bits", 0xFFFF, 0xFFFF},
      {"scattered", 0x8003, 0x4100},
  };
  LoadAndClear();
  for (const Case &C : Cases) {
    const UINTN Writes1 = Events.Writes(StatusPort).size();
    const UINTN Writes2 = Events.Writes(Status2Port).size();
    Events.Raise(StatusPort, C.Status1);
    Events.Raise(Status2Port, C.Status2);
    Smi();
    ASSERT_EQ(Events.Writes(StatusPort).size(), Writes1 + 1) << C.Name;
    ASSERT_EQ(Events.Writes(Status2Port).size(), Writes2 + 1) << C.Name;
    EXPECT_EQ(Events.Writes(StatusPort).back(), C.Status1 | 0x0002) << C.Name;
    EXPECT_EQ(Events.Writes(Status2Port).back(), C.Status2 | 0x0002) << C.Name;
    // Write-1-to-clear: what was written back is no longer pending.
    EXPECT_EQ(Events.Value(StatusPort), 0) << C.Name;
    EXPECT_EQ(Events.Value(Status2Port), 0) << C.Name;
  }
}

TEST_F(EcEventServiceTest, EnableWordsKeepEveryOtherBitWhileMaskedAndAfter) {
  struct Case {
    const char *Name;
    UINT16 Enable1, Enable2;  // at the SMI
  };
  const Case Cases[] = {
      {"all set", 0xFFFF, 0xFFFF},
      {"only bit 1", 0x0002, 0x0002},
      {"bit 1 already clear", 0x8000, 0x0101},
  };
  LoadAndClear();
  for (const Case &C : Cases) {
    Events.SetEnable(EnablePort, C.Enable1);
    Events.SetEnable(Enable2Port, C.Enable2);
    const UINTN Writes1 = Events.Writes(EnablePort).size();
    const UINTN Writes2 = Events.Writes(Enable2Port).size();
    Events.Raise(StatusPort, 0x0002);
    Smi();
    const std::vector<UINT16> Seen1(Events.Writes(EnablePort).begin() + Writes1,
                                    Events.Writes(EnablePort).end());
    const std::vector<UINT16> Seen2(Events.Writes(Enable2Port).begin() + Writes2,
                                    Events.Writes(Enable2Port).end());
    EXPECT_EQ(Seen1, (std::vector<UINT16>{static_cast<UINT16>(C.Enable1 & ~0x2),
                                          static_cast<UINT16>(C.Enable1 | 0x2)}))
        << C.Name;
    EXPECT_EQ(Seen2, (std::vector<UINT16>{static_cast<UINT16>(C.Enable2 & ~0x2),
                                          static_cast<UINT16>(C.Enable2 | 0x2)}))
        << C.Name;
  }
}

TEST_F(EcEventServiceTest, AnAcknowledgedEventIsNotServedAgainOnTheNextSmi) {
  LoadAndClear();
  RaiseGpi1();
  Smi();
  Sim.Ports().ClearTrace();
  Smi();
  EXPECT_EQ(Runs(Sim.Ports().Trace()), Runs({In(0x82A, 2, 0x0000)}));
  EXPECT_EQ(Ec.Commands().size(), 3u);
  EXPECT_EQ(Smm.SmmVariables().CallCount(), 2u);
}

TEST_F(EcEventServiceTest, TheSmmRuntimeServicesAreFoundAtAnyPositionOfTheTable) {
  struct Case {
    const char *Name;
    size_t Entries, Position;
  };
  const Case Cases[] = {
      {"only entry", 1, 0}, {"first of three", 3, 0}, {"second of three", 3, 1},
      {"last of three", 3, 2}, {"last of five", 5, 4},
  };
  for (const Case &C : Cases) {
    EcMachine Fresh;
    Fresh.ArrangeSmmPlatform();
    std::vector<EFI_CONFIGURATION_TABLE> Table;
    for (size_t I = 0; I < C.Entries; ++I)
      Table.push_back(I == C.Position ? Fresh.Smm.RuntimeServicesEntry()
                                      : Fresh.OtherEntry(static_cast<UINT8>(I)));
    Fresh.Smm.SetConfigurationTable(Table);
    // Told apart by their contents too: only the boot-time store has the option on.
    Fresh.Smm.SmmVariables().Set(SetupName, SetupGuid, SetupVariable(0));
    Fresh.Sim.Variables().Set(SetupName, SetupGuid, SetupVariable(1));
    Fresh.LoadAndClear();
    EXPECT_EQ(Fresh.Smm.SmmGlobals().RuntimeServices, Fresh.Smm.SmmRuntimeServices()) << C.Name;
    Fresh.Events.Raise(StatusPort, 0x0002);

    Fresh.Smi();
    EXPECT_EQ(Fresh.Smm.SmmVariables().CallCount(), 1u) << C.Name;
    EXPECT_EQ(Fresh.Sim.Variables().CallCount(), 0u) << C.Name;
    EXPECT_TRUE(Fresh.Sim.Ports().Trace().empty()) << C.Name;
  }
}

TEST_F(EcEventServiceTest, TheFirstOfTwoSmmRuntimeEntriesIsTheOneUsed) {
  sim::VariableStore SecondStore;
  sim::RuntimeServices Second(SecondStore);
  SecondStore.Set(SetupName, SetupGuid, SetupVariable(1));
  Smm.SetConfigurationTable({OtherEntry(7), Smm.RuntimeServicesEntry(),
                             {gEfiSmmRuntimeServicesTableGuid, Second.Table()}});
  LoadAndClear();
  Smi();
  EXPECT_EQ(Smm.SmmVariables().CallCount(), 1u);
  EXPECT_EQ(SecondStore.CallCount(), 0u);
}

// Without runtime services that run inside SMM the callback reads nothing, touches no
// port and treats the option as off, however the boot-time store is set.
TEST_F(EcEventServiceTest, WithoutSmmRuntimeServicesTheOptionIsOffAndNothingIsCalled) {
  struct Case {
    const char *Name;
    std::vector<EFI_CONFIGURATION_TABLE> Table;
  };
  const Case Cases[] = {
      {"no entries", {}},
      {"other entries only", {OtherEntry(1), OtherEntry(2)}},
  };
  for (const Case &C : Cases) {
    EcMachine Fresh;
    Fresh.ArrangeSmmPlatform();
    Fresh.Smm.SetConfigurationTable(C.Table);
    ASSERT_EQ(Fresh.StartImage(), EFI_SUCCESS) << C.Name;
    // The initialisation goes on without them.
    ASSERT_EQ(Fresh.Smm.Callbacks().size(), 1u) << C.Name;
    EXPECT_EQ(Fresh.Smm.Callbacks()[0].Result, EFI_SUCCESS) << C.Name;
    EXPECT_EQ(Fresh.Smm.SmmGlobals().RuntimeServices, nullptr) << C.Name;
    Fresh.Sim.Ports().ClearTrace();
    Fresh.Events.Raise(StatusPort, 0x0042);

    const std::vector<EFI_STATUS> Results = Fresh.Smm.TriggerSmi();
    EXPECT_EQ(Results, std::vector<EFI_STATUS>{EFI_SUCCESS}) << C.Name;
    EXPECT_EQ(Fresh.Sim.Variables().CallCount(), 0u) << C.Name;
    EXPECT_EQ(Fresh.Smm.SmmVariables().CallCount(), 0u) << C.Name;
    EXPECT_TRUE(Fresh.Sim.Ports().Trace().empty()) << C.Name;
  }
}

TEST_F(EcEventServiceTest, AFailedSetupReadCountsAsOptionOff) {
  struct Case {
    const char *Name;
    std::vector<UINT8> Data;         // empty: the variable is absent
    EFI_STATUS Forced;               // EFI_SUCCESS: none forced
  };
  const Case Cases[] = {
      {"absent", {}, EFI_SUCCESS},
      {"larger than the buffer", SetupVariable(1, 200), EFI_SUCCESS},
      {"device error", SetupVariable(1), EFI_DEVICE_ERROR},
      {"not found though present", SetupVariable(1), EFI_NOT_FOUND},
      {"shorter than the option's offset", SetupVariable(1, 20), EFI_SUCCESS},
  };
  LoadAndClear();
  for (const Case &C : Cases) {
    sim::VariableStore &Store = Smm.SmmVariables();
    Store.ClearForcedStatus(SetupName, SetupGuid);
    if (C.Data.empty()) {
      Store.Remove(SetupName, SetupGuid);
    } else {
      Store.Set(SetupName, SetupGuid, C.Data);
    }
    if (C.Forced != EFI_SUCCESS) Store.ForceStatus(SetupName, SetupGuid, C.Forced);
    Store.ClearCalls();
    Sim.Ports().ClearTrace();
    RaiseGpi1();
    Smi();
    EXPECT_EQ(Store.CallCount(), 1u) << C.Name;
    EXPECT_TRUE(Sim.Ports().Trace().empty()) << C.Name;
  }
}

}  // namespace
}  // namespace ectest
