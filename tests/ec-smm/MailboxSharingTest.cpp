// The mailbox shared with the operating system's ACPI EC driver: an SMI lands between
// any two steps of the driver's read, write and query transactions, with the controller
// in each state that the steps so far can leave it in, under both usual behaviours of
// a controller that receives a command in the middle of another (it aborts the old
// command, or ignores the new one) and under a controller that serialises its own event
// with the host's commands. The table records what the driver's transaction ends with,
// what the SMI handler's exchange ends with, and whether the driver's next read is right
// again.
//
// EC_SHARING_TABLE=1 in the environment prints the measured table in Markdown.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "EcSmmPlatform.h"
#include "OsEcDriver.h"

namespace ectest {
namespace {

using Policy = sim::EmbeddedController::NewCommandPolicy;
using Kind = sim::OsEcDriver::Kind;
using Result = sim::OsEcDriver::Result;

constexpr UINT16 StatusPort = sim::EventRegisters::StatusPort;

// The controller's address space as the driver finds it, and what the driver asks.
constexpr UINT8 ReadAddress = 0x40, ReadValue = 0x5A;
constexpr UINT8 WriteAddress = 0x41, WriteValue = 0xA7;
constexpr UINT8 NextAddress = 0x42, NextValue = 0x6B;
constexpr UINT8 QueryEvent = 0x33;
constexpr UINT8 SmmAnswer = 0xC3;  // the controller's answer to 0x89

void FillMemory(sim::EmbeddedController &Ec) {
  // Every address holds a value of its own, so that a byte read from the wrong place
  // shows; the SMI handler's data bytes 0x01, 0xF0, 0xF1 are addresses too.
  for (unsigned A = 0; A < 256; ++A)
    Ec.SetMemory(static_cast<UINT8>(A), static_cast<UINT8>(A ^ 0x96));
  Ec.SetMemory(ReadAddress, ReadValue);
  Ec.SetMemory(NextAddress, NextValue);
  Ec.SetMemory(WriteAddress, 0x00);
}

std::string Hex(UINT8 V) {
  char Text[8];
  std::snprintf(Text, sizeof(Text), "0x%02X", V);
  return Text;
}

std::string StatusFlags(UINT8 S) {
  std::string Text;
  const struct {
    UINT8 Bit;
    const char *Name;
  } Flags[] = {{sim::EmbeddedController::Ibf, "IBF"},
               {sim::EmbeddedController::Obf, "OBF"},
               {sim::EmbeddedController::Cmd, "CMD"},
               {sim::EmbeddedController::Burst, "BURST"},
               {sim::EmbeddedController::SciEvt, "SCI_EVT"}};
  for (const auto &F : Flags) {
    if ((S & F.Bit) == 0) continue;
    if (!Text.empty()) Text += " ";
    Text += F.Name;
  }
  return Text.empty() ? "-" : Text;
}

// One cell of the table, as measured.
struct Row {
  std::string Policy, Kind, Boundary;
  UINTN Progress;  // pieces of work the controller did after the driver's last step
  std::string Status, Os, Smm, NextRead;
  bool operator==(const Row &) const = default;
};

std::ostream &operator<<(std::ostream &S, const Row &R) {
  return S << "| " << R.Policy << " | " << R.Kind << " | " << R.Boundary << " | +" << R.Progress
           << " | " << R.Status << " | " << R.Os << " | " << R.Smm << " | " << R.NextRead << " |";
}

const char *PolicyName(Policy P) {
  switch (P) {
    case Policy::AbortsTheOld: return "aborts";
    case Policy::IgnoredUntilTheOldEnds: return "ignored";
    default: return "serialises";
  }
}

// The controller raises GPI 1; a serialising controller does not while its output
// buffer is full, and the SMI does not come.
bool RaiseGpi1(EcMachine &M) {
  if (!M.Ec.SignalPlatformEvent()) return false;
  M.Events.Raise(StatusPort, 0x0002);
  return true;
}

const char *KindName(Kind K) {
  return K == Kind::Read ? "read" : K == Kind::Write ? "write" : "query";
}

std::string ReadOutcome(const sim::OsEcDriver &Os, UINT8 Expected) {
  if (Os.Outcome() == Result::Timeout) return "timeout";
  return Os.Answer() == Expected ? "right" : "wrong " + Hex(Os.Answer());
}

std::string OsOutcome(Kind K, const sim::OsEcDriver &Os, const sim::EmbeddedController &Ec,
                      const UINT8 (&Before)[256]) {
  switch (K) {
    case Kind::Read: return ReadOutcome(Os, ReadValue);
    case Kind::Query: {
      std::string Text = ReadOutcome(Os, QueryEvent);
      const bool Kept = !Ec.QueuedEvents().empty();
      if (Text != "right" && !Kept) Text += ", event lost";
      return Text;
    }
    case Kind::Write: {
      std::string Text = Os.Outcome() == Result::Timeout           ? "timeout"
                         : Ec.MemoryAt(WriteAddress) == WriteValue ? "right"
                                                                   : "wrong (not written)";
      for (unsigned A = 0; A < 256; ++A) {
        if (A == WriteAddress || Ec.MemoryAt(static_cast<UINT8>(A)) == Before[A]) continue;
        Text +=
            ", [" + Hex(static_cast<UINT8>(A)) + "] := " + Hex(Ec.MemoryAt(static_cast<UINT8>(A)));
      }
      return Text;
    }
  }
  return "?";
}

// What the SMI handler's exchange ended with; Trace is the SMI's own port accesses.
std::string SmmOutcome(const EcMachine &M, const std::vector<sim::PortAccess> &Trace) {
  bool UsedMailbox = false;
  for (const sim::PortAccess &A : Trace) {
    const bool Mailbox = A.Port == sim::EmbeddedController::DataPort ||
                         A.Port == sim::EmbeddedController::CommandStatusPort;
    // Reading the status port changes nothing; reading EC_DATA or writing does.
    if (Mailbox &&
        (A.Direction == sim::PortDirection::Out || A.Port == sim::EmbeddedController::DataPort))
      UsedMailbox = true;
  }
  if (!UsedMailbox) return "left alone";
  const std::vector<UINT8> &Port810 = M.Mailbox.Writes();
  if (Port810.empty()) return "gave up";
  if (Port810.back() != SmmAnswer) return "wrong byte " + Hex(Port810.back());
  const sim::EmbeddedController::Command Report = {0x8A, {0x01, 0xF1, SmmAnswer}};
  // Only the handler sends 0x8A.
  for (const auto &C : M.Ec.Commands()) {
    if (C == Report) return "served";
  }
  return "report lost";
}

std::vector<sim::PortAccess> SmiTrace(EcMachine &M) {
  const size_t Start = M.Sim.Ports().Trace().size();
  M.Smi();
  return {M.Sim.Ports().Trace().begin() + static_cast<std::ptrdiff_t>(Start),
          M.Sim.Ports().Trace().end()};
}

// The platform every row starts from, before EcEventSmm is loaded: the controller with
// the given answer to a command arriving mid-command, and its memory filled.
void Arrange(EcMachine &M, Policy P) {
  M.ArrangeSmmPlatform();
  M.Mailbox.SetReadBack(std::nullopt);
  M.Ec.SetReadAnswer(SmmAnswer);
  M.Ec.SetNewCommandPolicy(P);
  FillMemory(M.Ec);
}

// The end of every row, once the driver's transaction is over: an event kept pending is
// served by the next SMI (of another source), and then the driver reads once more.
void FinishRow(EcMachine &M, Row &R) {
  if ((M.Events.Value(StatusPort) & 0x0002) != 0)
    R.Smm += "; next SMI: " + SmmOutcome(M, SmiTrace(M));
  sim::OsEcDriver Next(M.Sim.Ports());
  Next.Begin(Kind::Read, NextAddress);
  Next.Finish();
  R.NextRead = ReadOutcome(Next, NextValue);
}

std::vector<Row> Measure() {
  std::vector<Row> Rows;
  const Policy Policies[] = {Policy::AbortsTheOld, Policy::IgnoredUntilTheOldEnds,
                             Policy::SuspendsForThePlatformExchange};
  const Kind Kinds[] = {Kind::Read, Kind::Write, Kind::Query};
  for (Policy P : Policies) {
    for (Kind K : Kinds) {
      for (UINTN Boundary = 0; Boundary <= sim::OsEcDriver::StepCount(K); ++Boundary) {
        for (UINTN Progress = 0;; ++Progress) {
          EcMachine M;
          Arrange(M, P);
          M.Ec.QueueEvent(QueryEvent);
          M.LoadAndClear();
          UINT8 Before[256];
          for (unsigned A = 0; A < 256; ++A) Before[A] = M.Ec.MemoryAt(static_cast<UINT8>(A));

          sim::OsEcDriver Os(M.Sim.Ports());
          Os.Begin(K, K == Kind::Read ? ReadAddress : WriteAddress, WriteValue);
          for (UINTN S = 0; S < Boundary; ++S) Os.Step();
          bool Reached = true;
          for (UINTN W = 0; W < Progress && Reached; ++W) Reached = M.Ec.Advance();
          if (!Reached) break;  // the controller had no more to do at this boundary

          Row R;
          R.Policy = PolicyName(P);
          R.Kind = KindName(K);
          R.Boundary = Boundary == 0 ? "before the first step"
                                     : "after " + sim::OsEcDriver::StepName(K, Boundary - 1);
          R.Progress = Progress;
          R.Status = StatusFlags(M.Ec.Status());

          const bool Raised = RaiseGpi1(M);
          const std::vector<sim::PortAccess> First =
              Raised ? SmiTrace(M) : std::vector<sim::PortAccess>{};
          Os.Finish();
          R.Os = OsOutcome(K, Os, M.Ec, Before);
          R.Smm = Raised ? SmmOutcome(M, First) : "no event raised (output buffer full)";
          FinishRow(M, R);
          Rows.push_back(R);
        }
      }
    }
    // A read the driver gave up on before the controller answered: the late answer sits
    // in the output buffer, and nobody is waiting for it.
    EcMachine M;
    Arrange(M, P);
    M.LoadAndClear();
    M.Sim.Ports().Write(sim::EmbeddedController::CommandStatusPort, 1,
                        sim::EmbeddedController::RdEc);
    M.Ec.Advance();
    M.Sim.Ports().Write(sim::EmbeddedController::DataPort, 1, ReadAddress);
    while (M.Ec.Advance()) {
    }
    Row R{PolicyName(P),
          "read, given up",
          "late answer left",
          0,
          StatusFlags(M.Ec.Status()),
          "timeout",
          "",
          ""};
    R.Smm = RaiseGpi1(M) ? SmmOutcome(M, SmiTrace(M)) : "no event raised (output buffer full)";
    FinishRow(M, R);
    Rows.push_back(R);
  }
  return Rows;
}

TEST(MailboxSharingTest, AnSmiAtEveryStepOfTheOsDriversTransactions) {
  const std::vector<Row> Measured = Measure();
  if (const char *Print = std::getenv("EC_SHARING_TABLE"); Print != nullptr && *Print == '1') {
    std::printf(
        "| controller | OS transaction | SMI lands | EC work done | status at the SMI | "
        "OS driver gets | SMI handler's exchange | OS's next read |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    for (const Row &R : Measured) {
      std::ostringstream S;
      S << R;
      std::printf("%s\n", S.str().c_str());
    }
  }
  // Each row: controller behaviour, transaction, where the SMI lands, the controller's
  // work done since the driver's last step, the status register the SMI handler finds,
  // what the driver's transaction ends with, what the handler's exchange ends with,
  // the driver's next read.
  // clang-format off
  const std::vector<Row> Expected = {
      {"aborts", "read", "before the first step", 0, "CMD SCI_EVT", "right", "served", "right"},
      {"aborts", "read", "after wait IBF=0", 0, "CMD SCI_EVT", "right", "served", "right"},
      {"aborts", "read", "after 0x80 to EC_SC", 0, "IBF CMD SCI_EVT", "timeout", "served", "right"},
      {"aborts", "read", "after 0x80 to EC_SC", 1, "CMD SCI_EVT", "timeout", "served", "right"},
      {"aborts", "read", "after wait IBF=0", 0, "CMD SCI_EVT", "timeout", "served", "right"},
      {"aborts", "read", "after address to EC_DATA", 0, "IBF SCI_EVT", "wrong 0xC3", "wrong byte 0x5A", "right"},
      {"aborts", "read", "after address to EC_DATA", 1, "SCI_EVT", "wrong 0xC3", "wrong byte 0x5A", "right"},
      {"aborts", "read", "after address to EC_DATA", 2, "OBF SCI_EVT", "timeout", "served", "right"},
      {"aborts", "read", "after wait OBF=1", 0, "OBF SCI_EVT", "wrong 0xC3", "served", "right"},
      {"aborts", "read", "after read EC_DATA", 0, "SCI_EVT", "right", "served", "right"},
      {"aborts", "write", "before the first step", 0, "CMD SCI_EVT", "right", "served", "right"},
      {"aborts", "write", "after wait IBF=0", 0, "CMD SCI_EVT", "right", "served", "right"},
      {"aborts", "write", "after 0x81 to EC_SC", 0, "IBF CMD SCI_EVT", "wrong (not written)", "served", "right"},
      {"aborts", "write", "after 0x81 to EC_SC", 1, "CMD SCI_EVT", "wrong (not written)", "served", "right"},
      {"aborts", "write", "after wait IBF=0", 0, "CMD SCI_EVT", "wrong (not written)", "served", "right"},
      {"aborts", "write", "after address to EC_DATA", 0, "IBF SCI_EVT", "wrong (not written)", "served", "right"},
      {"aborts", "write", "after address to EC_DATA", 1, "SCI_EVT", "wrong (not written)", "served", "right"},
      {"aborts", "write", "after wait IBF=0", 0, "SCI_EVT", "wrong (not written)", "served", "right"},
      {"aborts", "write", "after value to EC_DATA", 0, "IBF SCI_EVT", "right", "served", "right"},
      {"aborts", "write", "after value to EC_DATA", 1, "SCI_EVT", "right", "served", "right"},
      {"aborts", "write", "after wait IBF=0", 0, "SCI_EVT", "right", "served", "right"},
      {"aborts", "query", "before the first step", 0, "CMD SCI_EVT", "right", "served", "right"},
      {"aborts", "query", "after wait IBF=0", 0, "CMD SCI_EVT", "right", "served", "right"},
      {"aborts", "query", "after 0x84 to EC_SC", 0, "IBF CMD SCI_EVT", "wrong 0xC3, event lost", "wrong byte 0x33", "right"},
      {"aborts", "query", "after 0x84 to EC_SC", 1, "CMD", "wrong 0xC3, event lost", "wrong byte 0x33", "right"},
      {"aborts", "query", "after 0x84 to EC_SC", 2, "OBF CMD", "timeout, event lost", "served", "right"},
      {"aborts", "query", "after wait OBF=1", 0, "OBF CMD", "wrong 0xC3, event lost", "served", "right"},
      {"aborts", "query", "after read EC_DATA", 0, "CMD", "right", "served", "right"},
      {"aborts", "read, given up", "late answer left", 0, "OBF", "timeout", "served", "right"},
      {"ignored", "read", "before the first step", 0, "CMD SCI_EVT", "right", "served", "right"},
      {"ignored", "read", "after wait IBF=0", 0, "CMD SCI_EVT", "right", "served", "right"},
      {"ignored", "read", "after 0x80 to EC_SC", 0, "IBF CMD SCI_EVT", "timeout", "wrong byte 0x97", "right"},
      {"ignored", "read", "after 0x80 to EC_SC", 1, "CMD SCI_EVT", "timeout", "wrong byte 0x97", "right"},
      {"ignored", "read", "after wait IBF=0", 0, "CMD SCI_EVT", "timeout", "wrong byte 0x97", "right"},
      {"ignored", "read", "after address to EC_DATA", 0, "IBF SCI_EVT", "wrong 0xC3", "wrong byte 0x5A", "right"},
      {"ignored", "read", "after address to EC_DATA", 1, "SCI_EVT", "wrong 0xC3", "wrong byte 0x5A", "right"},
      {"ignored", "read", "after address to EC_DATA", 2, "OBF SCI_EVT", "timeout", "served", "right"},
      {"ignored", "read", "after wait OBF=1", 0, "OBF SCI_EVT", "wrong 0xC3", "served", "right"},
      {"ignored", "read", "after read EC_DATA", 0, "SCI_EVT", "right", "served", "right"},
      {"ignored", "write", "before the first step", 0, "CMD SCI_EVT", "right", "served", "right"},
      {"ignored", "write", "after wait IBF=0", 0, "CMD SCI_EVT", "right", "served", "right"},
      {"ignored", "write", "after 0x81 to EC_SC", 0, "IBF CMD SCI_EVT", "wrong (not written), [0x01] := 0xF0", "gave up", "right"},
      {"ignored", "write", "after 0x81 to EC_SC", 1, "CMD SCI_EVT", "wrong (not written), [0x01] := 0xF0", "gave up", "right"},
      {"ignored", "write", "after wait IBF=0", 0, "CMD SCI_EVT", "wrong (not written), [0x01] := 0xF0", "gave up", "right"},
      {"ignored", "write", "after address to EC_DATA", 0, "IBF SCI_EVT", "wrong (not written)", "gave up", "right"},
      {"ignored", "write", "after address to EC_DATA", 1, "SCI_EVT", "wrong (not written)", "gave up", "right"},
      {"ignored", "write", "after wait IBF=0", 0, "SCI_EVT", "wrong (not written)", "gave up", "right"},
      {"ignored", "write", "after value to EC_DATA", 0, "IBF SCI_EVT", "right", "served", "right"},
      {"ignored", "write", "after value to EC_DATA", 1, "SCI_EVT", "right", "served", "right"},
      {"ignored", "write", "after wait IBF=0", 0, "SCI_EVT", "right", "served", "right"},
      {"ignored", "query", "before the first step", 0, "CMD SCI_EVT", "right", "served", "right"},
      {"ignored", "query", "after wait IBF=0", 0, "CMD SCI_EVT", "right", "served", "right"},
      {"ignored", "query", "after 0x84 to EC_SC", 0, "IBF CMD SCI_EVT", "wrong 0xC3, event lost", "wrong byte 0x33", "right"},
      {"ignored", "query", "after 0x84 to EC_SC", 1, "CMD", "wrong 0xC3, event lost", "wrong byte 0x33", "right"},
      {"ignored", "query", "after 0x84 to EC_SC", 2, "OBF CMD", "timeout, event lost", "served", "right"},
      {"ignored", "query", "after wait OBF=1", 0, "OBF CMD", "wrong 0xC3, event lost", "served", "right"},
      {"ignored", "query", "after read EC_DATA", 0, "CMD", "right", "served", "right"},
      {"ignored", "read, given up", "late answer left", 0, "OBF", "timeout", "served", "right"},
      {"serialises", "read", "before the first step", 0, "CMD SCI_EVT", "right", "served", "right"},
      {"serialises", "read", "after wait IBF=0", 0, "CMD SCI_EVT", "right", "served", "right"},
      {"serialises", "read", "after 0x80 to EC_SC", 0, "IBF CMD SCI_EVT", "right", "served", "right"},
      {"serialises", "read", "after 0x80 to EC_SC", 1, "CMD SCI_EVT", "right", "served", "right"},
      {"serialises", "read", "after wait IBF=0", 0, "CMD SCI_EVT", "right", "served", "right"},
      {"serialises", "read", "after address to EC_DATA", 0, "IBF SCI_EVT", "right", "served", "right"},
      {"serialises", "read", "after address to EC_DATA", 1, "SCI_EVT", "right", "served", "right"},
      {"serialises", "read", "after address to EC_DATA", 2, "OBF SCI_EVT", "right", "no event raised (output buffer full)", "right"},
      {"serialises", "read", "after wait OBF=1", 0, "OBF SCI_EVT", "right", "no event raised (output buffer full)", "right"},
      {"serialises", "read", "after read EC_DATA", 0, "SCI_EVT", "right", "served", "right"},
      {"serialises", "write", "before the first step", 0, "CMD SCI_EVT", "right", "served", "right"},
      {"serialises", "write", "after wait IBF=0", 0, "CMD SCI_EVT", "right", "served", "right"},
      {"serialises", "write", "after 0x81 to EC_SC", 0, "IBF CMD SCI_EVT", "right", "served", "right"},
      {"serialises", "write", "after 0x81 to EC_SC", 1, "CMD SCI_EVT", "right", "served", "right"},
      {"serialises", "write", "after wait IBF=0", 0, "CMD SCI_EVT", "right", "served", "right"},
      {"serialises", "write", "after address to EC_DATA", 0, "IBF SCI_EVT", "right", "served", "right"},
      {"serialises", "write", "after address to EC_DATA", 1, "SCI_EVT", "right", "served", "right"},
      {"serialises", "write", "after wait IBF=0", 0, "SCI_EVT", "right", "served", "right"},
      {"serialises", "write", "after value to EC_DATA", 0, "IBF SCI_EVT", "right", "served", "right"},
      {"serialises", "write", "after value to EC_DATA", 1, "SCI_EVT", "right", "served", "right"},
      {"serialises", "write", "after wait IBF=0", 0, "SCI_EVT", "right", "served", "right"},
      {"serialises", "query", "before the first step", 0, "CMD SCI_EVT", "right", "served", "right"},
      {"serialises", "query", "after wait IBF=0", 0, "CMD SCI_EVT", "right", "served", "right"},
      {"serialises", "query", "after 0x84 to EC_SC", 0, "IBF CMD SCI_EVT", "right", "served", "right"},
      {"serialises", "query", "after 0x84 to EC_SC", 1, "CMD", "right", "served", "right"},
      {"serialises", "query", "after 0x84 to EC_SC", 2, "OBF CMD", "right", "no event raised (output buffer full)", "right"},
      {"serialises", "query", "after wait OBF=1", 0, "OBF CMD", "right", "no event raised (output buffer full)", "right"},
      {"serialises", "query", "after read EC_DATA", 0, "CMD", "right", "served", "right"},
      {"serialises", "read, given up", "late answer left", 0, "OBF", "timeout", "no event raised (output buffer full)", "wrong 0x5A"},
  };
  // clang-format on
  ASSERT_EQ(Measured.size(), Expected.size());
  for (size_t I = 0; I < Measured.size(); ++I) EXPECT_EQ(Measured[I], Expected[I]) << "row " << I;
}

}  // namespace
}  // namespace ectest
