// The SMI callback: the Setup option and GPI 1's status decide, and a pending event is
// masked, acknowledged, moved between the EC and port 0x810, and unmasked.
#include "EcSmmPlatform.h"

namespace ectest {
namespace {

constexpr UINT16 StatusPort = sim::EventRegisters::StatusPort;
constexpr UINT16 Status2Port = sim::EventRegisters::Status2Port;
constexpr UINT16 EnablePort = sim::EventRegisters::EnablePort;
constexpr UINT16 Enable2Port = sim::EventRegisters::Enable2Port;

// The full service after the initialisation: GPI 1 pending in 0x82A together with bit
// 6 and what other inputs left pending at boot, bit 10 pending in 0x83A; the
// controller answers 0xC3 after one busy status read per step; port 0x810 reads back
// 0x3C.
const std::vector<PortAccess> &FullService() {
  static const std::vector<PortAccess> Trace = {
      In(0x82A, 2, 0x8043),                          // the gate, then the Setup option
      In(0x82E, 2, 0xA5A7), Out(0x82E, 2, 0xA5A5),   // mask
      In(0x838, 2, 0x5A5A), Out(0x838, 2, 0x5A58),
      Out(0x82A, 2, 0x0002), Out(0x83A, 2, 0x0002),  // acknowledge GPI 1 alone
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

class EcEventServiceTest : public EcSmmFixture {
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
    UINTN VariableReads;
  };
  const Case Cases[] = {
      {"option off, GPI 1 pending", 0x00, 0x0042, ExpectedDisarm(0x8043), 1},
      {"option on, GPI 1 clear", 0x01, 0x0040, {In(0x82A, 2, 0x8041)}, 0},
      {"option 0x80, every other input pending", 0x80, 0xFFFD & ~ForeignSmiGpis,
       {In(0x82A, 2, 0xBEFD)}, 0},
      {"option on, GPI 1 pending", 0x01, 0x0042, FullService(), 1},
      {"option 0xFF, GPI 1 pending", 0xFF, 0x0042, FullService(), 1},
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
    EXPECT_EQ(Fresh.Smm.SmiEntries(), 1u) << C.Name;
    EXPECT_EQ(Fresh.PortRuns(), Runs(C.Trace)) << C.Name;
    ASSERT_EQ(Fresh.Smm.SmmVariables().CallCount(), C.VariableReads) << C.Name;
    EXPECT_EQ(Fresh.Sim.Variables().CallCount(), 0u) << C.Name;
    if (C.VariableReads == 0) continue;
    const sim::GetVariableCall &Get = Fresh.Smm.SmmVariables().Calls()[0];
    EXPECT_EQ(Get.Name, SetupName) << C.Name;
    EXPECT_EQ(CompareBytes(&Get.Guid, &SetupGuid, sizeof(EFI_GUID)), 0) << C.Name;
    EXPECT_EQ(Get.DataSizeIn, 170u) << C.Name;
    EXPECT_EQ(Get.Result, EFI_SUCCESS) << C.Name;
  }
}

// SMIs of other sources (software SMIs, timers, other inputs routed to SMI) may come
// often: each costs one 16-bit read of 0x82A, with no variable call and nothing changed.
TEST_F(EcEventServiceTest, ASmiOfAnotherSourceCostsOnePortReadAndNoVariableCall) {
  struct Case {
    const char *Name;
    UINT8 Option;
    UINT16 Pending1, Pending2;  // raised in 0x82A and 0x83A before the SMI
  };
  const Case Cases[] = {
      {"nothing else pending, option on", 0x01, 0x0000, 0x0000},
      {"nothing else pending, option off", 0x00, 0x0000, 0x0000},
      {"other inputs pending", 0x01, 0x7EF4, 0x0400},
  };
  for (const Case &C : Cases) {
    EcMachine Fresh;
    Fresh.ArrangeSmmPlatform(C.Option);
    Fresh.LoadAndClear();
    Fresh.Events.Raise(StatusPort, C.Pending1);
    Fresh.Events.Raise(Status2Port, C.Pending2);
    const UINT16 Before1 = Fresh.Events.Value(StatusPort);
    const UINT16 Before2 = Fresh.Events.Value(Status2Port);

    Fresh.Smi();
    EXPECT_EQ(Fresh.PortRuns(), Runs({In(0x82A, 2, Before1)})) << C.Name;
    EXPECT_EQ(Fresh.Smm.SmmVariables().CallCount(), 0u) << C.Name;
    EXPECT_EQ(Fresh.Sim.Variables().CallCount(), 0u) << C.Name;
    EXPECT_EQ(Fresh.Events.Value(StatusPort), Before1) << C.Name;
    EXPECT_EQ(Fresh.Events.Value(Status2Port), Before2) << C.Name;
    EXPECT_EQ(Fresh.Events.Value(EnablePort), Enable1) << C.Name;
    EXPECT_EQ(Fresh.Events.Value(Enable2Port), Enable2) << C.Name;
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

// The status words are write-1-to-clear: the acknowledgement writes bit 1 alone, and
// every other input's event stays pending for whoever services it, whether the event
// is serviced or only disarmed.
TEST_F(EcEventServiceTest, TheAcknowledgementClearsGpi1AloneAndOtherEventsStayPending) {
  struct Case {
    const char *Name;
    UINT8 Option;
    UINT16 Status1, Status2;  // pending at the SMI (0x82A always with bit 1)
  };
  const Case Cases[] = {
      {"only GPI 1, serviced", 0x01, 0x0002, 0x0000},
      {"every other input, serviced", 0x01, 0xFFFF & ~ForeignSmiGpis, 0xFFFF & ~ForeignSmiGpis},
      {"scattered, serviced", 0x01, 0x0803, 0x2100},
      {"every other input, option off", 0x00, 0xFFFF & ~ForeignSmiGpis, 0xFFFF & ~ForeignSmiGpis},
      {"scattered, option off", 0x00, 0x0803, 0x2100},
  };
  for (const Case &C : Cases) {
    EcMachine Fresh;
    Fresh.ArrangeSmmPlatform(C.Option);
    Fresh.LoadAndClear();
    Fresh.Events.Raise(StatusPort, C.Status1);
    Fresh.Events.Raise(Status2Port, C.Status2);
    const UINT16 Before1 = Fresh.Events.Value(StatusPort);
    const UINT16 Before2 = Fresh.Events.Value(Status2Port);
    const UINTN Writes1 = Fresh.Events.Writes(StatusPort).size();
    const UINTN Writes2 = Fresh.Events.Writes(Status2Port).size();

    Fresh.Smi();
    const std::vector<UINT16> Seen1(Fresh.Events.Writes(StatusPort).begin() + Writes1,
                                    Fresh.Events.Writes(StatusPort).end());
    const std::vector<UINT16> Seen2(Fresh.Events.Writes(Status2Port).begin() + Writes2,
                                    Fresh.Events.Writes(Status2Port).end());
    EXPECT_EQ(Seen1, std::vector<UINT16>{0x0002}) << C.Name;
    EXPECT_EQ(Seen2, std::vector<UINT16>{0x0002}) << C.Name;
    EXPECT_EQ(Fresh.Events.Value(StatusPort), Before1 & ~0x0002) << C.Name;
    EXPECT_EQ(Fresh.Events.Value(Status2Port), Before2 & ~0x0002) << C.Name;
    EXPECT_EQ(Fresh.Smm.SmiEntries(), 1u) << C.Name;
  }
}

TEST_F(EcEventServiceTest, InitialisationAcknowledgesGpi1AloneAndLeavesBootEventsPending) {
  ASSERT_EQ(StartImage(), EFI_SUCCESS);
  // GPI 1 had latched at boot; the other inputs' events are still there.
  EXPECT_EQ(Events.Value(StatusPort), Status1Others);
  EXPECT_EQ(Events.Value(Status2Port), Status2);
  EXPECT_EQ(Events.Writes(StatusPort), std::vector<UINT16>{0x0002});
  EXPECT_EQ(Events.Writes(Status2Port), std::vector<UINT16>{0x0002});
}

TEST_F(EcEventServiceTest, EnableWordsKeepEveryOtherBitWhileMaskedAndAfter) {
  struct Case {
    const char *Name;
    UINT16 Enable1, Enable2;  // at the SMI
  };
  const Case Cases[] = {
      // GPI 8 is pending from boot and routed to SMI: enabling it would be a storm.
      {"all set but the other SMI inputs", 0xFFFF & ~ForeignSmiGpis, 0xFFFF & ~ForeignSmiGpis},
      {"only bit 1", 0x0002, 0x0002},
      {"bit 1 already clear", 0x8000, 0x0401},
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
  EXPECT_EQ(Runs(Sim.Ports().Trace()), Runs({In(0x82A, 2, 0x8041)}));
  EXPECT_EQ(Ec.Commands().size(), 3u);
  EXPECT_EQ(Smm.SmmVariables().CallCount(), 1u);
  EXPECT_EQ(Smm.SmiEntries(), 2u);
}

// An event that is not serviced, whatever the reason, is masked and acknowledged by
// the first SMI it raises: the chipset would otherwise take the SMI again on every
// return from SMM. The option cannot change before the next reset, so GPI 1 stays
// masked; a later SMI of another source finds nothing of GPI 1 pending.
TEST_F(EcEventServiceTest, AnEventThatIsNotServicedEndsMaskedAndAcknowledgedAfterOneSmi) {
  enum class Arrange { Option, Absent, Data, Forced, NoSmmTable, OtherEntriesOnly };
  struct Case {
    const char *Name;
    Arrange How;
    std::vector<UINT8> Data;
    EFI_STATUS Forced;
  };
  const Case Cases[] = {
      {"option off", Arrange::Option, {}, EFI_SUCCESS},
      {"variable absent", Arrange::Absent, {}, EFI_SUCCESS},
      {"larger than the buffer", Arrange::Data, SetupVariable(1, 200), EFI_SUCCESS},
      {"shorter than the option's offset", Arrange::Data, SetupVariable(1, 20), EFI_SUCCESS},
      {"device error", Arrange::Forced, SetupVariable(1), EFI_DEVICE_ERROR},
      {"not found though present", Arrange::Forced, SetupVariable(1), EFI_NOT_FOUND},
      {"no SMM configuration entries", Arrange::NoSmmTable, {}, EFI_SUCCESS},
      {"other SMM configuration entries only", Arrange::OtherEntriesOnly, {}, EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    EcMachine Fresh;
    Fresh.ArrangeSmmPlatform(C.How == Arrange::Option ? 0 : 1);
    sim::VariableStore &Store = Fresh.Smm.SmmVariables();
    const bool SmmRuntime = C.How != Arrange::NoSmmTable && C.How != Arrange::OtherEntriesOnly;
    switch (C.How) {
      case Arrange::Absent: Store.Remove(SetupName, SetupGuid); break;
      case Arrange::Data: Store.Set(SetupName, SetupGuid, C.Data); break;
      case Arrange::Forced:
        Store.Set(SetupName, SetupGuid, C.Data);
        Store.ForceStatus(SetupName, SetupGuid, C.Forced);
        break;
      case Arrange::NoSmmTable: Fresh.Smm.SetConfigurationTable({}); break;
      case Arrange::OtherEntriesOnly:
        Fresh.Smm.SetConfigurationTable({Fresh.OtherEntry(1), Fresh.OtherEntry(2)});
        break;
      default: break;
    }
    Fresh.LoadAndClear();
    // Without SMM runtime services the initialisation goes on, and the boot-time table
    // (whose option is on) is never called from inside SMM.
    EXPECT_EQ(Fresh.Smm.SmmGlobals().RuntimeServices,
              SmmRuntime ? Fresh.Smm.SmmRuntimeServices() : nullptr)
        << C.Name;
    Fresh.Events.Raise(StatusPort, 0x0042);
    Fresh.Events.Raise(Status2Port, 0x0400);

    Fresh.Smi();
    EXPECT_EQ(Fresh.Smm.SmiEntries(), 1u) << C.Name;
    EXPECT_EQ(Fresh.PortRuns(), Runs(ExpectedDisarm(0x8043))) << C.Name;
    EXPECT_EQ(Store.CallCount(), SmmRuntime ? 1u : 0u) << C.Name;
    EXPECT_EQ(Fresh.Sim.Variables().CallCount(), 0u) << C.Name;
    EXPECT_EQ(Fresh.Events.Value(EnablePort), Enable1 & ~0x0002) << C.Name;
    EXPECT_EQ(Fresh.Events.Value(Enable2Port), Enable2 & ~0x0002) << C.Name;
    EXPECT_EQ(Fresh.Events.Value(StatusPort), 0x8041) << C.Name;
    EXPECT_EQ(Fresh.Events.Value(Status2Port), 0x0500) << C.Name;
    EXPECT_EQ(Fresh.SmiSources(), 0) << C.Name;
    EXPECT_EQ(Fresh.Ec.Commands().size(), 1u) << C.Name;  // 0x88 only

    // The input fires again while masked: no SMI of its own. The next SMI of another
    // source acknowledges it again, and the one after costs one port read.
    Fresh.Events.Raise(StatusPort, 0x0002);
    EXPECT_EQ(Fresh.SmiSources(), 0) << C.Name;
    Fresh.Smi();
    Fresh.Sim.Ports().ClearTrace();
    Store.ClearCalls();
    Fresh.Smi();
    EXPECT_EQ(Fresh.PortRuns(), Runs({In(0x82A, 2, 0x8041)})) << C.Name;
    EXPECT_EQ(Store.CallCount(), 0u) << C.Name;
    EXPECT_EQ(Fresh.Smm.SmiEntries(), 3u) << C.Name;
  }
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
    EXPECT_EQ(Fresh.PortRuns(), Runs(ExpectedDisarm(0x8003))) << C.Name;
  }
}

TEST_F(EcEventServiceTest, TheFirstOfTwoSmmRuntimeEntriesIsTheOneUsed) {
  sim::VariableStore SecondStore;
  sim::RuntimeServices Second(SecondStore);
  SecondStore.Set(SetupName, SetupGuid, SetupVariable(1));
  Smm.SetConfigurationTable({OtherEntry(7), Smm.RuntimeServicesEntry(),
                             {gEfiSmmRuntimeServicesTableGuid, Second.Table()}});
  LoadAndClear();
  RaiseGpi1();
  Smi();
  EXPECT_EQ(Smm.SmmVariables().CallCount(), 1u);
  EXPECT_EQ(SecondStore.CallCount(), 0u);
}

}  // namespace
}  // namespace ectest
