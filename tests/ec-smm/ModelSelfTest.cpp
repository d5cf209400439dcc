// The hardware models on their own, driven port by port as the ACPI EC interface and
// PCI mechanism #1 describe them, so that the driver's tests rest on models that behave.
#include <gtest/gtest-spi.h>

#include "EcSmmPlatform.h"

namespace ectest {
namespace {

TEST(EmbeddedControllerModel, IbfHoldsForTheBusyReadsAndObfAnnouncesTheAnswer) {
  sim::EmbeddedController Ec;
  Ec.SetBusyPolls(2);
  Ec.SetReadAnswer(0x5D);
  EXPECT_EQ(Ec.ReadStatus(), 0x00);
  Ec.WriteCommand(0x89);
  EXPECT_EQ(Ec.ReadStatus(), 0x0A);  // IBF with CMD
  EXPECT_EQ(Ec.ReadStatus(), 0x0A);
  EXPECT_EQ(Ec.ReadStatus(), 0x08);  // taken
  Ec.WriteData(0x01);
  Ec.WriteData(0xF0);  // before 0x01 was taken: an overrun, 0x01 is lost
  EXPECT_EQ(Ec.Overruns(), 1u);
  for (int I = 0; I < 3; ++I) Ec.ReadStatus();
  Ec.WriteData(0xF0);
  EXPECT_EQ(Ec.ReadStatus(), 0x02);
  EXPECT_EQ(Ec.ReadStatus(), 0x02);
  EXPECT_EQ(Ec.ReadStatus(), 0x00);  // second data byte taken, answer due
  EXPECT_EQ(Ec.ReadStatus(), 0x00);
  EXPECT_EQ(Ec.ReadStatus(), 0x00);
  EXPECT_EQ(Ec.ReadStatus(), 0x01);  // OBF
  EXPECT_EQ(Ec.ReadData(), 0x5D);
  EXPECT_EQ(Ec.ReadStatus(), 0x00);  // reading EC_DATA cleared OBF
  EXPECT_EQ(Ec.ReadData(), 0x5D);    // the latch, read while empty
  EXPECT_EQ(Ec.EmptyDataReads(), 1u);
  const std::vector<sim::EmbeddedController::Command> Expected = {{0x89, {0xF0, 0xF0}}};
  EXPECT_EQ(Ec.Commands(), Expected);
}

TEST(EmbeddedControllerModel, ADeadControllerFloatsToAllOnesAndTakesNothing) {
  sim::EmbeddedController Ec;
  Ec.SetDead(true);
  Ec.WriteCommand(0x88);
  for (int I = 0; I < 5; ++I) EXPECT_EQ(Ec.ReadStatus(), 0xFF);
  EXPECT_EQ(Ec.ReadData(), 0xFF);
  EXPECT_TRUE(Ec.Commands().empty());
  EXPECT_TRUE(Ec.Bytes().empty());
}

TEST(EmbeddedControllerModel, AStalledControllerKeepsIbfSetForGood) {
  sim::EmbeddedController Ec;
  Ec.StallAtByte(2);
  Ec.WriteCommand(0x8A);
  EXPECT_EQ(Ec.ReadStatus(), 0x08);
  Ec.WriteData(0x01);
  for (int I = 0; I < 100; ++I) ASSERT_EQ(Ec.ReadStatus(), 0x02);
  const std::vector<sim::EmbeddedController::Received> Taken = {
      {sim::EmbeddedController::Received::CommandByte, 0x8A}};
  EXPECT_EQ(Ec.Bytes(), Taken);
}

// The ACPI commands, each driven as a host drives it: a byte is written only once IBF
// reads 0 and an answer read only once OBF reads 1.
TEST(EmbeddedControllerModel, TheAcpiCommandsReadWriteBurstAndQuery) {
  using EC = sim::EmbeddedController;
  struct Case {
    const char *Name;
    std::vector<UINT8> Bytes;  // command, then data
    bool Answers;
    UINT8 Answer;
    UINT8 StatusAfter;  // once everything is taken and the answer read
  };
  const Case Cases[] = {
      {"RD_EC of 0x40", {0x80, 0x40}, true, 0x5A, 0x20},
      {"WR_EC 0x77 to 0x41", {0x81, 0x41, 0x77}, false, 0, 0x20},
      {"BE_EC", {0x82}, true, 0x90, 0x38},
      {"BD_EC", {0x83}, false, 0, 0x28},
      {"QR_EC, first event", {0x84}, true, 0x33, 0x28},  // a second event still queued
      {"0x89", {0x89, 0x01, 0xF0}, true, 0xC3, 0x20},
  };
  for (const Case &C : Cases) {
    EC Ec;
    Ec.SetBusyPolls(1);
    Ec.SetReadAnswer(0xC3);
    Ec.SetMemory(0x40, 0x5A);
    Ec.QueueEvent(0x33);
    Ec.QueueEvent(0x34);
    EXPECT_EQ(Ec.ReadStatus(), EC::SciEvt) << C.Name;
    for (size_t I = 0; I < C.Bytes.size(); ++I) {
      if (I == 0) {
        Ec.WriteCommand(C.Bytes[I]);
      } else {
        Ec.WriteData(C.Bytes[I]);
      }
      int Polls = 0;
      while ((Ec.ReadStatus() & EC::Ibf) != 0) ASSERT_LT(++Polls, 10) << C.Name;
    }
    if (C.Answers) {
      int Polls = 0;
      while ((Ec.ReadStatus() & EC::Obf) == 0) ASSERT_LT(++Polls, 10) << C.Name;
      EXPECT_EQ(Ec.ReadData(), C.Answer) << C.Name;
    }
    for (int I = 0; I < 5; ++I) EXPECT_EQ(Ec.ReadStatus(), C.StatusAfter) << C.Name;
    EXPECT_EQ(Ec.Overruns(), 0u) << C.Name;
    EXPECT_EQ(Ec.EmptyDataReads(), 0u) << C.Name;
  }
  // The write is kept, and the last query empties the queue and clears SCI_EVT.
  EC Ec;
  for (UINT8 Byte : {0x81, 0x41, 0x77}) {
    if (Byte == 0x81) {
      Ec.WriteCommand(Byte);
    } else {
      Ec.WriteData(Byte);
    }
    Ec.ReadStatus();
  }
  EXPECT_EQ(Ec.MemoryAt(0x41), 0x77);
  Ec.QueueEvent(0x21);
  EXPECT_EQ(Ec.ReadStatus() & EC::SciEvt, EC::SciEvt);
  Ec.WriteCommand(0x84);
  Ec.ReadStatus();
  EXPECT_EQ(Ec.ReadStatus(), EC::Obf | EC::Cmd);
  EXPECT_EQ(Ec.ReadData(), 0x21);
  Ec.WriteCommand(0x84);  // nothing queued: the answer is 0
  Ec.ReadStatus();
  Ec.ReadStatus();
  EXPECT_EQ(Ec.ReadData(), 0x00);
}

// A command byte in the middle of another: the new one aborts the old, or is thrown
// away while the old goes on. Either way a byte already in the output buffer stays
// there until the host reads it, and an answer waits for the buffer to empty.
TEST(EmbeddedControllerModel, ACommandInTheMiddleOfAnotherAbortsItOrIsIgnored) {
  using EC = sim::EmbeddedController;
  struct Case {
    const char *Name;
    EC::NewCommandPolicy Policy;
    std::vector<EC::Command> Commands;
    UINT8 Answer;  // the answer that comes after the data byte 0x41
    UINTN Aborted, Ignored;
  };
  const Case Cases[] = {
      // 0x89 aborts RD_EC; 0x41 becomes 0x89's first data byte, 0xF0 its second.
      {"aborts", EC::NewCommandPolicy::AbortsTheOld, {{0x80, {}}, {0x89, {0x41, 0xF0}}}, 0xC3, 1,
       0},
      // 0x89 thrown away; 0x41 is RD_EC's address, 0xF0 a stray byte.
      {"ignored", EC::NewCommandPolicy::IgnoredUntilTheOldEnds, {{0x80, {0x41}}}, 0x66, 0, 1},
  };
  for (const Case &C : Cases) {
    EC Ec;
    Ec.SetNewCommandPolicy(C.Policy);
    Ec.SetReadAnswer(0xC3);
    Ec.SetMemory(0x41, 0x66);
    Ec.WriteCommand(0x80);
    EXPECT_TRUE(Ec.Advance()) << C.Name;
    Ec.WriteCommand(0x89);
    EXPECT_TRUE(Ec.Advance()) << C.Name;
    Ec.WriteData(0x41);
    EXPECT_TRUE(Ec.Advance()) << C.Name;
    Ec.WriteData(0xF0);
    EXPECT_TRUE(Ec.Advance()) << C.Name;
    EXPECT_TRUE(Ec.Advance()) << C.Name;  // the answer placed
    EXPECT_FALSE(Ec.Advance()) << C.Name;
    EXPECT_EQ(Ec.Status() & (EC::Obf | EC::Ibf), EC::Obf) << C.Name;
    EXPECT_EQ(Ec.ReadData(), C.Answer) << C.Name;
    EXPECT_EQ(Ec.Commands(), C.Commands) << C.Name;
    EXPECT_EQ(Ec.AbortedCommands(), C.Aborted) << C.Name;
    EXPECT_EQ(Ec.IgnoredCommands(), C.Ignored) << C.Name;
  }
  // An answer due while the output buffer is full waits for the host's read.
  EC Ec;
  Ec.SetMemory(0x10, 0x01);
  Ec.SetMemory(0x11, 0x02);
  for (UINT8 Address : {0x10, 0x11}) {
    Ec.WriteCommand(0x80);
    Ec.Advance();
    Ec.WriteData(Address);
    Ec.Advance();
    Ec.Advance();
  }
  EXPECT_FALSE(Ec.Advance());  // 0x02 due, 0x01 unread
  EXPECT_EQ(Ec.ReadData(), 0x01);
  EXPECT_TRUE(Ec.Advance());
  EXPECT_EQ(Ec.ReadData(), 0x02);
}

// The serialising controller: once it has signalled its event, a 0x89 in the middle of
// the host's read suspends the read, whose answer waits until 0x8A has ended.
TEST(EmbeddedControllerModel, ASerialisingControllerSuspendsTheHostsCommandFor0x89And0x8A) {
  using EC = sim::EmbeddedController;
  EC Ec;
  Ec.SetNewCommandPolicy(EC::NewCommandPolicy::SuspendsForThePlatformExchange);
  Ec.SetReadAnswer(0xC3);
  Ec.SetMemory(0x41, 0x66);
  EXPECT_TRUE(Ec.SignalPlatformEvent());
  Ec.WriteCommand(0x80);
  EXPECT_TRUE(Ec.Advance());
  Ec.WriteData(0x41);
  EXPECT_TRUE(Ec.Advance());
  EXPECT_FALSE(Ec.Advance());  // the read's answer is held back
  Ec.WriteCommand(0x89);
  for (UINT8 Byte : {0x01, 0xF0}) {
    EXPECT_TRUE(Ec.Advance());
    Ec.WriteData(Byte);
  }
  EXPECT_TRUE(Ec.Advance());
  EXPECT_TRUE(Ec.Advance());
  EXPECT_EQ(Ec.ReadData(), 0xC3);
  Ec.WriteCommand(0x8A);
  for (UINT8 Byte : {0x01, 0xF1, 0x3C}) {
    EXPECT_TRUE(Ec.Advance());
    Ec.WriteData(Byte);
  }
  EXPECT_TRUE(Ec.Advance());
  EXPECT_TRUE(Ec.Advance());  // the read goes on: its answer
  EXPECT_EQ(Ec.ReadData(), 0x66);
  EXPECT_EQ(Ec.AbortedCommands(), 0u);
  const std::vector<EC::Command> Expected = {
      {0x80, {0x41}}, {0x89, {0x01, 0xF0}}, {0x8A, {0x01, 0xF1, 0x3C}}};
  EXPECT_EQ(Ec.Commands(), Expected);

  // It does not signal while its output buffer holds a byte for the host; without the
  // signal, a 0x89 in the middle of a command aborts it.
  Ec.WriteCommand(0x84);
  EXPECT_TRUE(Ec.Advance());
  EXPECT_TRUE(Ec.Advance());
  EXPECT_FALSE(Ec.SignalPlatformEvent());
  EXPECT_EQ(Ec.ReadData(), 0x00);
  Ec.WriteCommand(0x80);
  EXPECT_TRUE(Ec.Advance());
  Ec.WriteCommand(0x89);
  EXPECT_TRUE(Ec.Advance());
  EXPECT_EQ(Ec.AbortedCommands(), 1u);
}

TEST(EventRegistersModel, StatusWordsClearWhatIsWrittenAsOneAndRecordEveryWrite) {
  sim::Platform Sim;
  sim::EventRegisters Events;
  Events.Attach(Sim.Ports());
  Events.Raise(0x82A, 0x00F2);
  Sim.Ports().Write(0x82A, 2, 0x0032);
  EXPECT_EQ(Events.Value(0x82A), 0x00C0);
  Sim.Ports().Write(0x82E, 2, 0x1234);
  EXPECT_EQ(Sim.Ports().Read(0x82E, 2), 0x1234u);
  EXPECT_EQ(Events.Writes(0x82A), std::vector<UINT16>{0x0032});
  EXPECT_EQ(Events.Writes(0x82E), std::vector<UINT16>{0x1234});
  Sim.Ports().Release(&Events);
}

// SMI# from the GPI block: a GPI routed to SMI (field 01 of the routing register) whose
// status and enable bits are both set in the same pair of words.
TEST(EventRegistersModel, AGpiRaisesSmiOnlyWhenRoutedToSmiAndPendingAndEnabledInOnePair) {
  struct Case {
    const char *Name;
    UINT32 Routing;
    UINT16 Status1, Enable1, Status2, Enable2;
    UINT16 Sources;
  };
  const Case Cases[] = {
      {"GPI 1 routed to SMI, first pair", 0x4, 0x0002, 0x0002, 0, 0, 0x0002},
      {"GPI 1 routed to SMI, alternate pair", 0x4, 0, 0, 0x0002, 0x0002, 0x0002},
      {"GPI 1 routed to SCI", 0x8, 0x0002, 0x0002, 0x0002, 0x0002, 0},
      {"GPI 1 routed nowhere", 0x0, 0x0002, 0x0002, 0x0002, 0x0002, 0},
      {"GPI 1 routing reserved", 0xC, 0x0002, 0x0002, 0x0002, 0x0002, 0},
      {"pending but not enabled", 0x4, 0x0002, 0xFFFD, 0x0002, 0xFFFD, 0},
      {"status of one pair, enable of the other", 0x4, 0x0002, 0, 0, 0x0002, 0},
      {"GPI 15 and GPI 0", 0x40000001, 0x8001, 0xFFFF, 0, 0, 0x8001},
  };
  for (const Case &C : Cases) {
    sim::EventRegisters Events;
    Events.Raise(0x82A, C.Status1);
    Events.Raise(0x83A, C.Status2);
    Events.SetEnable(0x82E, C.Enable1);
    Events.SetEnable(0x838, C.Enable2);
    EXPECT_EQ(Events.SmiSources(C.Routing), C.Sources) << C.Name;
  }
}

// A handler that leaves an SMI source armed keeps the processor in SMM: the core takes
// the SMI again on every return and reports the storm. GPI 8 is routed to SMI on the
// test machine and belongs to no handler there; the EC callback leaves it alone.
TEST(SmmCoreModel, AnSmiConditionThatOutlivesTheCallbacksIsReportedAsAStorm) {
  ectest::EcMachine M;
  M.ArrangeSmmPlatform();
  M.LoadAndClear();
  M.Events.Raise(0x82A, 0x0100);
  M.Events.SetEnable(0x82E, static_cast<UINT16>(ectest::Enable1 | 0x0100));
  std::vector<EFI_STATUS> Results;
  EXPECT_NONFATAL_FAILURE(Results = M.Smm.TriggerSmi(), "SMI storm");
  EXPECT_EQ(M.Smm.SmiEntries(), sim::SmmCore::SmiStormLimit);
  EXPECT_EQ(Results, std::vector<EFI_STATUS>(sim::SmmCore::SmiStormLimit, EFI_SUCCESS));
  // Each entry cost the EC callback one read of 0x82A.
  EXPECT_EQ(M.PortRuns(), (std::vector<ectest::PortRun>{
                              ectest::Times(sim::SmmCore::SmiStormLimit, In(0x82A, 2, 0x8101))}));

  // Once the source is acknowledged the next SMI is taken once.
  M.Sim.Ports().Write(0x82A, 2, 0x0100);
  M.Smi();
  EXPECT_EQ(M.Smm.SmiEntries(), sim::SmmCore::SmiStormLimit + 1);
}

TEST(PciConfigPortsModel, Mechanism1NeedsTheEnableBitAndAnExistingFunction) {
  sim::Platform Sim;
  sim::PciConfigPorts Pci;
  Pci.Attach(Sim.Ports());
  Pci.AddFunction(0, 0x1F, 0, 0x1D0F, 0x2A40, 0x06, 0x01, 0x00);
  Sim.Ports().Write(0xCF8, 4, 0x0000F800);  // enable bit clear
  EXPECT_EQ(Sim.Ports().Read(0xCFC, 4), 0xFFFFFFFFu);
  Sim.Ports().Write(0xCF8, 4, 0x8000F803);  // bits 1:0 read back as 0
  EXPECT_EQ(Sim.Ports().Read(0xCF8, 4), 0x8000F800u);
  EXPECT_EQ(Sim.Ports().Read(0xCFC, 4), 0x2A401D0Fu);
  EXPECT_EQ(Sim.Ports().Read(0xCFE, 2), 0x2A40u);
  Sim.Ports().Write(0xCF8, 4, 0x8000F0B8);  // device 30: nothing there
  Sim.Ports().Write(0xCFC, 4, 0x12345678);
  EXPECT_EQ(Sim.Ports().Read(0xCFC, 4), 0xFFFFFFFFu);
  EXPECT_TRUE(Pci.Writes().empty());
  Sim.Ports().Release(&Pci);
}

}  // namespace
}  // namespace ectest
