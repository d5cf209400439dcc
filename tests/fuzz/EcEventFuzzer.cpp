// The EC event driver on broken hardware: an embedded controller whose status port
// lies (any value on any read, busy for long stretches, dead for whole phases), answers
// that never come, event registers that latch anything, port 0x810 reading back other
// values, and a Setup variable that is missing, short, refused or anything else. Every
// SMI must return within the mailbox's wait bound (no run of status reads longer than
// EcWaitPollLimit) and leave GPI 1 enabled in both enable words.
#include <algorithm>
#include <vector>

#include "EcSmmPlatform.h"
#include "FuzzHarness.h"

namespace {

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
  void ResetWait() { Run = Longest = 0; }

  UINT32 PortRead(UINT16 Port, UINT8 Width) override {
    if (Width != 1 || Port != EmbeddedController::CommandStatusPort) {
      Run = 0;
      return Model.PortRead(Port, Width);
    }
    Longest = std::max(Longest, ++Run);
    UINT8 Status = Model.ReadStatus();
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
  void PortWrite(UINT16 Port, UINT8 Width, UINT32 Value) override {
    Run = 0;
    Model.PortWrite(Port, Width, Value);
  }
  void SetDead(bool IsDead) {
    Dead = IsDead;
    Model.SetDead(Dead);
  }

 private:
  EmbeddedController &Model;
  size_t Next = 0;
  UINT32 Stuck = 0;
  bool Dead = false;
  UINTN Run = 0, Longest = 0;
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

void CheckAfter(const char *When, ectest::EcMachine &M, HostileController &Ec) {
  FUZZ_CHECK(Ec.LongestWait() <= EcWaitPollLimit, "%s: %zu status reads in one wait", When,
             static_cast<size_t>(Ec.LongestWait()));
  FUZZ_CHECK((M.Events.Value(EventRegisters::EnablePort) & EcGpi1Bit) != 0, "%s: 0x82E left masked", When);
  FUZZ_CHECK((M.Events.Value(EventRegisters::Enable2Port) & EcGpi1Bit) != 0, "%s: 0x838 left masked", When);
  FUZZ_CHECK(M.Sim.Boot().CurrentTpl() == TPL_APPLICATION, "%s: task priority left raised", When);
  Ec.ResetWait();
  // Waits can be long: the trace of one SMI is not kept for the next.
  M.Sim.Ports().ClearTrace();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::InstallFailureHook();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const UINT8 *Data, size_t Size) {
  fuzz::Input In(Data, Size);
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

  (void)M.StartImage();
  CheckAfter("initialisation", M, Ec);
  if (M.Smm.Callbacks().empty()) return 0;

  for (UINTN Smi = 0, Count = In.Range<UINTN>(1, 4); Smi < Count; ++Smi) {
    // Hardware between SMIs: events latched, the controller in another mood, another
    // device behind port 0x810, the variable rewritten by someone else.
    const UINT8 Change = In.Byte();
    M.Events.Raise(EventRegisters::StatusPort, In.Byte() % 4 != 0 ? In.Word() | EcGpi1Bit : In.Word());
    M.Events.Raise(EventRegisters::Status2Port, In.Word());
    if (Change & 0x01) M.Ec.SetBusyPolls(DrawBusyPolls(In));
    if (Change & 0x02) M.Ec.SetReadAnswer(In.Byte());
    if (Change & 0x04) Ec.SetDead(In.Byte() % 16 == 15);
    if (Change & 0x08) M.Ec.SetNeverAnswer(In.Byte() % 16 == 15);
    if (Change & 0x10) M.Ec.StallAtByte(In.Range<UINTN>(0, 6));
    if (Change & 0x20) M.Mailbox.SetReadBack(In.Bool() ? std::optional<UINT8>(In.Byte()) : std::nullopt);
    if (Change & 0x40) ArrangeSetup(In, In.Bool() ? M.Smm.SmmVariables() : M.Sim.Variables());
    if (Change & 0x80) Ec.Script = DrawScript(In);

    const std::vector<EFI_STATUS> Results = M.Smm.TriggerSmi();
    FUZZ_CHECK(Results.size() == 1 && Results[0] == EFI_SUCCESS, "the callback did not return EFI_SUCCESS");
    CheckAfter("SMI", M, Ec);
  }
  M.Sim.Ports().Release(&Ec);
  M.Sim.ExpectCleanShutdown();
  return 0;
}
