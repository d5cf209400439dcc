// The EC event driver on broken hardware: an embedded controller whose status port
// lies (any value on any read, busy for long stretches, dead for whole phases), answers
// that never come, event registers that latch anything, port 0x810 reading back other
// values, a Setup variable that is missing, short, refused or anything else, and an SMM
// core that may refuse the callback. Every SMI must return within the mailbox's wait
// bound (no run of status reads longer than EcWaitPollLimit) and leave no SMI source
// armed: the SMM core model takes the SMI again while one is, and reports a storm. GPI
// 1 is acknowledged alone, other inputs' events stay pending, an SMI without GPI 1
// pending costs one port read and no variable call, and GPI 1 ends enabled only after
// a service.
#include <algorithm>
#include <vector>

#include "EcSmmPlatform.h"
#include "FuzzHarness.h"

namespace {

// GPI 1 is bit 1 of each of the four event words: the two halves of the hub's GPE0
// status and enable registers and its alternate GPI SMI enable and status registers.
constexpr UINT16 Gpi1Bit = 0x0002;

using sim::EmbeddedController;
using sim::EventRegisters;

// Sits on the mailbox ports in front of the controller model: the model keeps its own
// notion of time (every status read still reaches it), but what the driver sees of the
// status port follows a script drawn from the input.
class HostileController : public sim::PortDevice {
 public:
  enum class Lie : UINT8 { None, Value, Busy, NoAnswer, ToggleDead, StuckBusy };
  struct Step {
    Lie Kind;
    UINT8 Value;
    UINT32 Repeat;  // StuckBusy: reads that show IBF set
  };

  explicit HostileController(EmbeddedController &Model) : Model(Model) {}

  std::vector<Step> Script;
  UINTN LongestWait() const { return Longest; }
  void ResetWait() { EndRun(); Longest = 0; }

  UINT32 PortRead(UINT16 Port, UINT8 Width) override {
    if (Width != 1 || Port != EmbeddedController::CommandStatusPort) {
      EndRun();
      return Model.PortRead(Port, Width);
    }
    const UINT8 Shown = ShowStatus();
    // Status reads with no other mailbox access between them are one wait, or, after
    // the last data byte of a command with an answer, the wait for IBF to clear
    // followed at once by the wait for OBF: the first read that shows IBF clear ends
    // the first of the two.
    Longest = std::max(Longest, ++Run);
    if (!IbfShownClear && (Shown & EmbeddedController::Ibf) == 0) {
      IbfShownClear = true;
      Run = 0;
    }
    return Shown;
  }
  void PortWrite(UINT16 Port, UINT8 Width, UINT32 Value) override {
    EndRun();
    Model.PortWrite(Port, Width, Value);
  }
  void SetDead(bool IsDead) {
    Dead = IsDead;
    Model.SetDead(Dead);
  }

 private:
  void EndRun() {
    Run = 0;
    IbfShownClear = false;
  }
  UINT8 ShowStatus() {
    const UINT8 Status = Model.ReadStatus();
    if (Stuck != 0) {
      --Stuck;
      return Status | EmbeddedController::Ibf;
    }
    if (Next >= Script.size()) return Status;
    const Step &S = Script[Next++];
    switch (S.Kind) {
      case Lie::Value: return S.Value;
      case Lie::Busy: return Status | EmbeddedController::Ibf;
      case Lie::NoAnswer: return Status & ~EmbeddedController::Obf;
      case Lie::ToggleDead:
        Dead = !Dead;
        Model.SetDead(Dead);
        return Model.Status();
      case Lie::StuckBusy:
        Stuck = S.Repeat;
        return Status | EmbeddedController::Ibf;
      default: return Status;
    }
  }

  EmbeddedController &Model;
  size_t Next = 0;
  UINT32 Stuck = 0;
  bool Dead = false;
  UINTN Run = 0, Longest = 0;
  bool IbfShownClear = false;
};

std::vector<HostileController::Step> DrawScript(fuzz::Input &In) {
  std::vector<HostileController::Step> Script;
  for (UINTN I = 0, N = In.Range<UINTN>(0, 48); I < N; ++I) {
    using Lie = HostileController::Lie;
    constexpr Lie Kinds[] = {Lie::None, Lie::Value, Lie::Busy, Lie::NoAnswer, Lie::StuckBusy};
    // A dead controller costs a whole bounded wait: rarer than the other lies.
    const UINT8 Pick = In.Byte();
    const Lie Kind = Pick >= 248 ? Lie::ToggleDead : Kinds[Pick % 5];
    HostileController::Step S{Kind, 0, 0};
    if (Kind == HostileController::Lie::Value) S.Value = In.Byte();
    // Stretches just short of the bound, at it and just past it, or short ones.
    if (Kind == HostileController::Lie::StuckBusy) {
      // Each of the first two costs a whole bounded wait too.
      switch (In.Byte()) {
        case 254: S.Repeat = EcWaitPollLimit - 1 - In.Range<UINT32>(0, 2); break;
        case 255: S.Repeat = EcWaitPollLimit + In.Range<UINT32>(0, 2); break;
        default: S.Repeat = In.Range<UINT32>(0, 300); break;
      }
    }
    Script.push_back(S);
  }
  return Script;
}

// The Setup variable as some firmware left it, in one store.
void ArrangeSetup(fuzz::Input &In, sim::VariableStore &Store) {
  switch (In.Byte() % 6) {
    case 0: Store.Remove(ectest::SetupName, ectest::SetupGuid); break;
    case 1:
      Store.ForceStatus(ectest::SetupName, ectest::SetupGuid,
                        In.Bool() ? EFI_BUFFER_TOO_SMALL : EFI_DEVICE_ERROR);
      break;
    default: {
      Store.ClearForcedStatus(ectest::SetupName, ectest::SetupGuid);
      std::vector<UINT8> Data(In.Range<UINTN>(0, 200));
      for (UINT8 &B : Data) B = In.Byte() % 4 == 0 ? In.Byte() : 0;
      if (Data.size() > EcSetupOptionOffset && In.Bool()) Data[EcSetupOptionOffset] = In.Byte() | 1;
      Store.Set(ectest::SetupName, ectest::SetupGuid, Data);
      break;
    }
  }
}

UINTN DrawBusyPolls(fuzz::Input &In) {
  switch (In.Byte()) {
    case 254: return EcWaitPollLimit - 1;
    case 255: return EcWaitPollLimit;
    default: return In.Range<UINTN>(0, 4);
  }
}

void CheckWaits(const char *When, ectest::EcMachine &M, HostileController &Ec) {
  FUZZ_CHECK(Ec.LongestWait() <= EcWaitPollLimit, "%s: %zu status reads in one wait", When,
             static_cast<size_t>(Ec.LongestWait()));
  FUZZ_CHECK(M.SmiSources() == 0, "%s: SMI sources 0x%x left armed", When, M.SmiSources());
  FUZZ_CHECK(M.Sim.Boot().CurrentTpl() == TPL_APPLICATION, "%s: task priority left raised", When);
  Ec.ResetWait();
}

// Bit 1 of both enable words, which must agree; every other bit as given.
bool Gpi1Enabled(const char *When, ectest::EcMachine &M, UINT16 Others1, UINT16 Others2) {
  const UINT16 Enable1 = M.Events.Value(EventRegisters::EnablePort);
  const UINT16 Enable2 = M.Events.Value(EventRegisters::Enable2Port);
  FUZZ_CHECK((Enable1 & ~Gpi1Bit) == Others1 && (Enable2 & ~Gpi1Bit) == Others2,
             "%s: other enable bits changed (0x%04x 0x%04x)", When, Enable1, Enable2);
  FUZZ_CHECK(((Enable1 ^ Enable2) & Gpi1Bit) == 0, "%s: enable words disagree on GPI 1", When);
  return (Enable1 & Gpi1Bit) != 0;
}

UINTN VariableCalls(ectest::EcMachine &M) {
  return M.Smm.SmmVariables().CallCount() + M.Sim.Variables().CallCount();
}

// One SMI of any source, with the checks that hold whatever the platform did.
void PlaySmi(ectest::EcMachine &M, HostileController &Ec, bool Registered) {
  const UINT16 Status1 = M.Events.Value(EventRegisters::StatusPort);
  const UINT16 Status2 = M.Events.Value(EventRegisters::Status2Port);
  const UINT16 Enable1 = M.Events.Value(EventRegisters::EnablePort);
  const UINT16 Enable2 = M.Events.Value(EventRegisters::Enable2Port);
  const UINTN CallsBefore = VariableCalls(M);
  const UINTN EntriesBefore = M.Smm.SmiEntries();
  M.Sim.Ports().ClearTrace();

  const std::vector<EFI_STATUS> Results = M.Smm.TriggerSmi();
  FUZZ_CHECK(M.Smm.SmiEntries() == EntriesBefore + 1, "the SMI was taken again");
  FUZZ_CHECK(Results == std::vector<EFI_STATUS>(Registered ? 1 : 0, EFI_SUCCESS),
             "the callback did not return EFI_SUCCESS once");
  CheckWaits("SMI", M, Ec);

  const bool Pending = (Status1 & Gpi1Bit) != 0;
  const UINT16 Acknowledged = Registered && Pending ? Gpi1Bit : 0;
  FUZZ_CHECK(M.Events.Value(EventRegisters::StatusPort) == (Status1 & ~Acknowledged) &&
                 M.Events.Value(EventRegisters::Status2Port) == (Status2 & ~Acknowledged),
             "status words 0x%04x 0x%04x became 0x%04x 0x%04x", Status1, Status2,
             M.Events.Value(EventRegisters::StatusPort),
             M.Events.Value(EventRegisters::Status2Port));
  const std::vector<sim::PortAccess> &Trace = M.Sim.Ports().Trace();
  if (!Registered || !Pending) {
    // Nothing of GPI 1 to do: one read of 0x82A at most, no variable call.
    FUZZ_CHECK(Trace.size() == (Registered ? 1u : 0u), "%zu port accesses without GPI 1",
               Trace.size());
    FUZZ_CHECK(VariableCalls(M) == CallsBefore, "a variable call without GPI 1");
    FUZZ_CHECK(M.Events.Value(EventRegisters::EnablePort) == Enable1 &&
                   M.Events.Value(EventRegisters::Enable2Port) == Enable2,
               "enable words changed without GPI 1");
    return;
  }
  FUZZ_CHECK(VariableCalls(M) <= CallsBefore + 1, "more than one variable call in one SMI");
  FUZZ_CHECK(M.Sim.Variables().CallCount() == 0, "the boot-time runtime services called in SMM");
  // Serviced (the EC exchange began, however it ended), GPI 1 is enabled again;
  // otherwise it ends masked after the gate and the disarm alone (seven accesses).
  const bool Enabled = Gpi1Enabled("SMI", M, Enable1 & ~Gpi1Bit, Enable2 & ~Gpi1Bit);
  FUZZ_CHECK(Enabled == (Trace.size() > 7u), "GPI 1 %s after %zu port accesses",
             Enabled ? "enabled" : "masked", Trace.size());
}

}  // namespace

void fuzz::RunOne(Input &In) {
  ectest::EcMachine M;
  HostileController Ec(M.Ec);
  M.Sim.Ports().Release(&M.Ec);
  M.Sim.Ports().Claim(EmbeddedController::DataPort, EmbeddedController::DataPort, &Ec);
  M.Sim.Ports().Claim(EmbeddedController::CommandStatusPort, EmbeddedController::CommandStatusPort, &Ec);

  // The SMM core offers its own runtime services, or only the boot-time ones.
  M.Smm.Install();
  if (In.Bool())
    M.Smm.SetConfigurationTable({M.OtherEntry(1), M.Smm.RuntimeServicesEntry()});
  else
    M.Smm.SetConfigurationTable({M.OtherEntry(1)});
  ArrangeSetup(In, M.Smm.SmmVariables());
  ArrangeSetup(In, M.Sim.Variables());
  M.Ec.SetBusyPolls(DrawBusyPolls(In));
  Ec.SetDead(In.Byte() % 32 == 31);
  Ec.Script = DrawScript(In);

  const bool Refused = In.Byte() % 8 == 7;
  if (Refused) M.Smm.FailRegisterCallback(EFI_OUT_OF_RESOURCES);

  (void)M.StartImage();
  M.Sim.Ports().ClearTrace();
  CheckWaits("initialisation", M, Ec);
  if (M.Smm.Callbacks().empty()) return;
  const bool Registered = !Refused;
  // Initialised: GPI 1 acknowledged alone, enabled only when a callback services it.
  FUZZ_CHECK(M.Events.Value(EventRegisters::StatusPort) == ectest::Status1Others &&
                 M.Events.Value(EventRegisters::Status2Port) == ectest::Status2,
             "initialisation cleared other inputs' events");
  FUZZ_CHECK(Gpi1Enabled("initialisation", M, ectest::Enable1 & ~Gpi1Bit,
                         ectest::Enable2 & ~Gpi1Bit) == Registered,
             "GPI 1 enabled without a callback, or disabled with one");

  for (UINTN Smi = 0, Count = In.Range<UINTN>(1, 4); Smi < Count; ++Smi) {
    // Hardware between SMIs: events latched (GPI 1 in both status words at once, as
    // the input sets them; never GPIs 8 and 14, whose SMI handlers are not on this
    // machine), the controller in another mood, another device behind port 0x810, the
    // variable rewritten by someone else.
    const UINT8 Change = In.Byte();
    const UINT16 Gpi1 = In.Byte() % 4 != 0 ? Gpi1Bit : 0;
    const UINT16 Others = static_cast<UINT16>(~(ectest::ForeignSmiGpis | Gpi1Bit));
    M.Events.Raise(EventRegisters::StatusPort, static_cast<UINT16>((In.Word() & Others) | Gpi1));
    M.Events.Raise(EventRegisters::Status2Port, static_cast<UINT16>((In.Word() & Others) | Gpi1));
    if (Change & 0x01) M.Ec.SetBusyPolls(DrawBusyPolls(In));
    if (Change & 0x02) M.Ec.SetReadAnswer(In.Byte());
    if (Change & 0x04) Ec.SetDead(In.Byte() % 16 == 15);
    if (Change & 0x08) M.Ec.SetNeverAnswer(In.Byte() % 16 == 15);
    if (Change & 0x10) M.Ec.StallAtByte(In.Range<UINTN>(0, 6));
    if (Change & 0x20) M.Mailbox.SetReadBack(In.Bool() ? std::optional<UINT8>(In.Byte()) : std::nullopt);
    if (Change & 0x40) ArrangeSetup(In, In.Bool() ? M.Smm.SmmVariables() : M.Sim.Variables());
    if (Change & 0x80) Ec.Script = DrawScript(In);
    PlaySmi(M, Ec, Registered);
  }
  M.Sim.Ports().Release(&Ec);
  M.Sim.ExpectCleanShutdown();
}
