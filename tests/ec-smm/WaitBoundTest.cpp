// Mailbox waits give up after EcWaitPollLimit status reads: a dead or stuck controller
// costs one bounded wait, the exchange is abandoned, and the event is never left
// masked.
#include "EcSmmPlatform.h"

namespace ectest {
namespace {

constexpr UINT16 StatusPort = sim::EventRegisters::StatusPort;
constexpr UINT16 Status2Port = sim::EventRegisters::Status2Port;
constexpr UINT16 EnablePort = sim::EventRegisters::EnablePort;
constexpr UINT16 Enable2Port = sim::EventRegisters::Enable2Port;
constexpr UINTN Bound = EcWaitPollLimit;

static_assert(EcWaitPollLimit >= 100000, "a healthy controller must never be cut short");

using Command = sim::EmbeddedController::Command;

// Gate, mask and acknowledge for GPI 1 raised after the initialisation (with what the
// other inputs left pending at boot).
std::vector<PortRun> ServiceStart() { return Runs(ExpectedDisarm(Status1)); }

std::vector<PortRun> Unmask() {
  return Runs({
      In(0x838, 2, 0x5A58), Out(0x838, 2, 0x5A5A),
      In(0x82E, 2, 0xA5A5), Out(0x82E, 2, 0xA5A7),
  });
}

// Command 0x89 up to and including the write of 0xF0 (the controller takes each byte
// after one busy read; the last byte written before was command 0x88).
std::vector<PortRun> Read89ThroughF0() {
  return Runs({
      In(0x62, 1, 0x00), In(0x66, 1, 0x08),
      Out(0x66, 1, 0x89), In(0x66, 1, 0x0A), In(0x66, 1, 0x08),
      Out(0x62, 1, 0x01), In(0x66, 1, 0x02), In(0x66, 1, 0x00),
      Out(0x62, 1, 0xF0),
  });
}

class WaitBoundTest : public EcSmmFixture {};

TEST_F(WaitBoundTest, ADeadControllerAtInitialisationOnlyCostsCommand88) {
  ArrangeSmmPlatform();
  Ec.SetDead(true);
  EXPECT_EQ(StartImage(), EFI_SUCCESS);
  EXPECT_EQ(Smm.SmmEntryStatus(), EFI_SUCCESS);
  EXPECT_EQ(Smm.Callbacks().size(), 1u);
  // The port floats to 0xFF: IBF never clears, so 0x88 is never written.
  EXPECT_EQ(PortRuns(), Concat({ExpectedRouting(),
                                Runs({In(0x62, 1, 0xFF)}),
                                {Times(Bound, In(0x66, 1, 0xFF))}}));
  EXPECT_TRUE(Ec.Commands().empty());
  EXPECT_EQ(Events.Value(EnablePort), Enable1);
  EXPECT_EQ(Events.Value(Enable2Port), Enable2);

  // Nothing is remembered: once the controller answers, the next event is served.
  Ec.SetDead(false);
  Events.Raise(StatusPort, 0x0002);
  Smi();
  const std::vector<Command> Served = {{0x89, {0x01, 0xF0}}, {0x8A, {0x01, 0xF1, 0xC3}}};
  EXPECT_EQ(Ec.Commands(), Served);
}

TEST_F(WaitBoundTest, AControllerJustWithinTheBoundIsNeverCutShort) {
  ArrangeSmmPlatform();
  Ec.SetBusyPolls(Bound - 1);  // IBF clears on the last read the wait allows
  EXPECT_EQ(StartImage(), EFI_SUCCESS);
  EXPECT_EQ(Ec.Commands(), (std::vector<Command>{{0x88, {}}}));
  EXPECT_EQ(PortRuns(), Concat({ExpectedRouting(),
                                Runs({In(0x62, 1, 0x00), In(0x66, 1, 0x00), Out(0x66, 1, 0x88)}),
                                {Times(Bound - 1, In(0x66, 1, 0x0A)), Once(In(0x66, 1, 0x08))}}));
}

TEST_F(WaitBoundTest, AControllerOneReadBeyondTheBoundIsGivenUpOn) {
  ArrangeSmmPlatform();
  Ec.SetBusyPolls(Bound);
  EXPECT_EQ(StartImage(), EFI_SUCCESS);
  EXPECT_EQ(PortRuns(), Concat({ExpectedRouting(),
                                Runs({In(0x62, 1, 0x00), In(0x66, 1, 0x00), Out(0x66, 1, 0x88)}),
                                {Times(Bound, In(0x66, 1, 0x0A))}}));
  EXPECT_TRUE(Ec.Commands().empty());  // never taken while the driver watched
}

TEST_F(WaitBoundTest, AnExchangeThatGivesUpDuringAnSmiIsAbandonedAndTheEventUnmasked) {
  struct Case {
    const char *Name;
    void (*Arrange)(sim::EmbeddedController &);
    std::vector<PortRun> Middle;  // between acknowledgement and unmasking
    std::vector<UINT8> Port810Writes;
    std::vector<Command> Commands;  // after the initialisation's 0x88
  };
  const Case Cases[] = {
      {"dead controller",
       [](sim::EmbeddedController &E) { E.SetDead(true); },
       Concat({Runs({In(0x62, 1, 0xFF)}), {Times(Bound, In(0x66, 1, 0xFF))}}),
       {},
       {}},
      {"no answer to 0x89",
       [](sim::EmbeddedController &E) { E.SetNeverAnswer(true); },
       Concat({Read89ThroughF0(), Runs({In(0x66, 1, 0x02), In(0x66, 1, 0x00)}),
               {Times(Bound, In(0x66, 1, 0x00))}}),
       {},
       {{0x89, {0x01, 0xF0}}}},
      {"0x89's second data byte never taken",
       [](sim::EmbeddedController &E) { E.StallAtByte(3); },
       Concat({Read89ThroughF0(), {Times(Bound, In(0x66, 1, 0x02))}}),
       {},
       {{0x89, {0x01}}}},
      {"command 0x8A never taken",
       [](sim::EmbeddedController &E) { E.StallAtByte(4); },
       Concat({Read89ThroughF0(),
               Runs({In(0x66, 1, 0x02), In(0x66, 1, 0x00), In(0x66, 1, 0x00), In(0x66, 1, 0x01),
                     In(0x62, 1, 0xC3), Out(0x810, 1, 0xC3), In(0x810, 1, 0x3C),
                     In(0x62, 1, 0xC3), In(0x66, 1, 0x00), Out(0x66, 1, 0x8A)}),
               {Times(Bound, In(0x66, 1, 0x0A))}}),
       {0xC3},
       {{0x89, {0x01, 0xF0}}}},
      {"0x8A's reported value never taken",
       [](sim::EmbeddedController &E) { E.StallAtByte(7); },
       Concat({Read89ThroughF0(),
               Runs({In(0x66, 1, 0x02), In(0x66, 1, 0x00), In(0x66, 1, 0x00), In(0x66, 1, 0x01),
                     In(0x62, 1, 0xC3), Out(0x810, 1, 0xC3), In(0x810, 1, 0x3C),
                     In(0x62, 1, 0xC3), In(0x66, 1, 0x00),
                     Out(0x66, 1, 0x8A), In(0x66, 1, 0x0A), In(0x66, 1, 0x08),
                     Out(0x62, 1, 0x01), In(0x66, 1, 0x02), In(0x66, 1, 0x00),
                     Out(0x62, 1, 0xF1), In(0x66, 1, 0x02), In(0x66, 1, 0x00),
                     Out(0x62, 1, 0x3C)}),
               {Times(Bound, In(0x66, 1, 0x02))}}),
       {0xC3},
       {{0x89, {0x01, 0xF0}}, {0x8A, {0x01, 0xF1}}}},
  };
  for (const Case &C : Cases) {
    EcMachine Fresh;
    Fresh.ArrangeSmmPlatform();
    Fresh.Mailbox.SetReadBack(0x3C);
    Fresh.LoadAndClear();
    C.Arrange(Fresh.Ec);
    Fresh.Events.Raise(StatusPort, 0x0002);

    Fresh.Smi();
    EXPECT_EQ(Fresh.PortRuns(), Concat({ServiceStart(), C.Middle, Unmask()})) << C.Name;
    EXPECT_EQ(Fresh.Mailbox.Writes(), C.Port810Writes) << C.Name;
    std::vector<Command> Expected = {{0x88, {}}};
    Expected.insert(Expected.end(), C.Commands.begin(), C.Commands.end());
    EXPECT_EQ(Fresh.Ec.Commands(), Expected) << C.Name;
    // Both enable words end with bit 1 set and every other bit as before.
    EXPECT_EQ(Fresh.Events.Value(EnablePort), Enable1) << C.Name;
    EXPECT_EQ(Fresh.Events.Value(Enable2Port), Enable2) << C.Name;
    EXPECT_EQ(Fresh.Events.Value(StatusPort), Status1Others) << C.Name;
    EXPECT_EQ(Fresh.Events.Value(Status2Port), Status2) << C.Name;
    EXPECT_EQ(Fresh.Smm.SmiEntries(), 1u) << C.Name;
  }
}

}  // namespace
}  // namespace ectest
