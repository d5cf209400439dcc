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
