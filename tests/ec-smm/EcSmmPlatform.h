// The platform the EC event driver runs on in these tests: the embedded controller, the
// GPI event block, port 0x810, PCI configuration mechanism #1 with the LPC bridge at
// 00:1F.0, and an SMM core whose Register loads the driver a second time.
#pragma once
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "EcEventSmm.h"
#include "EmbeddedController.h"
#include "EventRegisters.h"
#include "PciConfigPorts.h"
#include "Platform.h"
#include "SmmCore.h"

namespace ectest {

using sim::In;
using sim::Out;
using sim::PortAccess;

// A run of identical port accesses: the waits poll the status port many times over.
struct PortRun {
  PortAccess Access;
  UINTN Count;
  bool operator==(const PortRun &) const = default;
};
inline PortRun Times(UINTN Count, PortAccess Access) { return {Access, Count}; }
inline PortRun Once(PortAccess Access) { return {Access, 1}; }

inline std::ostream &operator<<(std::ostream &Stream, const PortRun &R) {
  Stream << R.Access;
  if (R.Count != 1) Stream << " x" << R.Count;
  return Stream;
}

inline std::vector<PortRun> Runs(const std::vector<PortAccess> &Trace) {
  std::vector<PortRun> Result;
  for (const PortAccess &A : Trace) {
    if (!Result.empty() && Result.back().Access == A) {
      ++Result.back().Count;
    } else {
      Result.push_back({A, 1});
    }
  }
  return Result;
}

// Merges neighbouring runs of the same access (tables are written in pieces).
inline std::vector<PortRun> Merge(const std::vector<PortRun> &Pieces) {
  std::vector<PortRun> Result;
  for (const PortRun &R : Pieces) {
    if (!Result.empty() && Result.back().Access == R.Access) {
      Result.back().Count += R.Count;
    } else {
      Result.push_back(R);
    }
  }
  return Result;
}

inline std::vector<PortRun> Concat(std::initializer_list<std::vector<PortRun>> Parts) {
  std::vector<PortRun> All;
  for (const auto &P : Parts) All.insert(All.end(), P.begin(), P.end());
  return Merge(All);
}

// Device path of the storage the image was loaded from: ACPI PNP0A03 root, PCI 1F.2.
inline const std::vector<UINT8> DeviceNodes = {
    0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0x00, 0x00, 0x00, 0x00,  // ACPI
    0x01, 0x01, 0x06, 0x00, 0x02, 0x1F,                                      // PCI
};
// The image's file path: a firmware-file node naming the driver's file.
inline const std::vector<UINT8> FileNodes = {
    0x04, 0x06, 0x14, 0x00, 0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
    0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
};
inline const std::vector<UINT8> EndNode = {0x7F, 0xFF, 0x04, 0x00};

inline std::vector<PortRun> Runs(std::initializer_list<PortAccess> Accesses) {
  return Runs(std::vector<PortAccess>(Accesses));
}

inline std::vector<UINT8> WithEnd(std::vector<UINT8> Nodes) {
  Nodes.insert(Nodes.end(), EndNode.begin(), EndNode.end());
  return Nodes;
}

// A Setup variable of Size bytes with Option at the service's offset.
inline std::vector<UINT8> SetupVariable(UINT8 Option, UINTN Size = 170) {
  // The neighbours of the option byte are 0, so that reading the wrong byte shows.
  std::vector<UINT8> Data(Size, 0);
  if (Size > 28) Data[28] = Option;
  return Data;
}

inline const std::u16string SetupName = u"Setup";
inline const EFI_GUID SetupGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};

// Starting state of the hardware, chosen with neighbouring bits set so that a write
// that loses them shows.
constexpr UINT16 Enable1 = 0xA5A7;   // 0x82E, bit 1 set
constexpr UINT16 Enable2 = 0x5A5A;   // 0x838, bit 1 set
constexpr UINT16 Status1 = 0x8003;   // 0x82A at boot: GPI 1 latched, and two other inputs
constexpr UINT16 Status2 = 0x0100;   // 0x83A at boot
constexpr UINT32 Routing = 0xDEADBEE8;  // register 0xB8, GPI 1 routed as 10
// GPIs that Routing sends to SMI besides GPI 1: 8 and 14. Their SMIs belong to handlers
// that are not on this machine, so a test that raises them must expect a storm.
constexpr UINT16 ForeignSmiGpis = 0x4100;
// What the other inputs left pending at boot, still pending after the initialisation.
constexpr UINT16 Status1Others = Status1 & ~0x0002;

// GPI 1 routing at initialisation on the starting state above; Enabled: the callback
// was registered and GPI 1 is enabled again.
inline std::vector<PortRun> ExpectedRouting(bool Enabled = true) {
  const std::vector<PortAccess> Disarm = {
      In(0x82E, 2, 0xA5A7), Out(0x82E, 2, 0xA5A5),  // mask
      In(0x838, 2, 0x5A5A), Out(0x838, 2, 0x5A58),
      Out(0x82A, 2, 0x0002), Out(0x83A, 2, 0x0002),  // acknowledge GPI 1 alone
  };
  const std::vector<PortAccess> Enable = {
      In(0x82E, 2, 0xA5A5), Out(0x82E, 2, 0xA5A7),  // unmask, 0x82E first
      In(0x838, 2, 0x5A58), Out(0x838, 2, 0x5A5A),
  };
  const std::vector<PortAccess> Route = {
      Out(0xCF8, 4, 0x8000F8B8), In(0xCFC, 4, 0xDEADBEE8),  // route GPI 1 to SMI
      Out(0xCF8, 4, 0x8000F8B8), Out(0xCFC, 4, 0xDEADBEE4),
  };
  return Concat({Runs(Disarm), Enabled ? Runs(Enable) : std::vector<PortRun>{}, Runs(Route)});
}

// An SMI that finds GPI 1 pending (0x82A reading Status) and does not service it: the
// gate, then GPI 1 masked and acknowledged, from the enable words as initialised.
inline std::vector<PortAccess> ExpectedDisarm(UINT16 Status) {
  return {
      In(0x82A, 2, Status),
      In(0x82E, 2, 0xA5A7), Out(0x82E, 2, 0xA5A5),
      In(0x838, 2, 0x5A5A), Out(0x838, 2, 0x5A58),
      Out(0x82A, 2, 0x0002), Out(0x83A, 2, 0x0002),
  };
}

// Command 0x88 to a controller that has seen nothing yet and takes each byte after one
// busy status read.
inline std::vector<PortRun> ExpectedCommand88() {
  return Runs({
      In(0x62, 1, 0x00),                     // stale data discarded
      In(0x66, 1, 0x00),                     // input buffer empty
      Out(0x66, 1, 0x88),
      In(0x66, 1, 0x0A), In(0x66, 1, 0x08),  // IBF (with CMD), then taken
  });
}

// One machine: platform, hardware models, SMM core and the driver's image handle on a
// device with a device path. The most recently built machine is the current platform.
class EcMachine {
 public:
  EcMachine() : Smm(Sim, SmmDriverEntry, &gServiceGlobals) {
    // Every machine is a fresh boot: the image's globals start zeroed.
    gServiceGlobals = {};
    Ec.Attach(Sim.Ports());
    Events.Attach(Sim.Ports());
    Mailbox.Attach(Sim.Ports());
    Pci.Attach(Sim.Ports());
    Pci.AddFunction(0, 0x1F, 0, 0x1D0F, 0x2A40, 0x06, 0x01, 0x00);
    Pci.Write32(0, 0x1F, 0, 0xB8, Routing);
    Events.SetEnable(sim::EventRegisters::EnablePort, Enable1);
    Events.SetEnable(sim::EventRegisters::Enable2Port, Enable2);
    Events.Raise(sim::EventRegisters::StatusPort, Status1);
    Events.Raise(sim::EventRegisters::Status2Port, Status2);
    Ec.SetBusyPolls(1);
    Ec.SetReadAnswer(0xC3);
    // The chipset re-enters SMM while a GPI routed to SMI is pending and enabled.
    Smm.SetSmiCondition([this] { return SmiSources() != 0; });

    Image = Sim.CreateImageHandle();
    Device = Sim.Handles().Install(nullptr, gEfiDevicePathProtocolGuid, DevicePath.data());
    EFI_LOADED_IMAGE_PROTOCOL *Loaded = Sim.LoadedImage(Image);
    Loaded->DeviceHandle = Device;
    Loaded->FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(FilePath.data());
    Smm.SetImageFile(WithEnd(Joined(DeviceNodes, FileNodes)));
  }
  ~EcMachine() {
    Sim.Ports().Release(&Ec);
    Sim.Ports().Release(&Events);
    Sim.Ports().Release(&Mailbox);
    Sim.Ports().Release(&Pci);
    gServiceGlobals = {};
  }
  EcMachine(const EcMachine &) = delete;
  EcMachine &operator=(const EcMachine &) = delete;

  static std::vector<UINT8> Joined(const std::vector<UINT8> &A, const std::vector<UINT8> &B) {
    std::vector<UINT8> All = A;
    All.insert(All.end(), B.begin(), B.end());
    return All;
  }

  // The firmware's dispatcher starts the image outside SMM.
  EFI_STATUS StartImage() { return SmmDriverEntry(Image, Sim.SystemTable()); }

  // An entry of the SMM configuration table that is not the runtime services: its GUID
  // differs from theirs in the last byte only.
  EFI_CONFIGURATION_TABLE OtherEntry(UINT8 Tag) {
    return {{0x395C33FE, 0x287F, 0x413E, {0xA0, 0x55, 0x80, 0x88, 0xC0, 0xE1, 0xD4, Tag}},
            &Unrelated};
  }

  // The usual platform: SMM Base present, the SMM runtime-services table in the SMM
  // configuration table between two others, and the option set alike in both stores.
  void ArrangeSmmPlatform(UINT8 Option = 1) {
    Smm.Install();
    Smm.SetConfigurationTable({OtherEntry(1), Smm.RuntimeServicesEntry(), OtherEntry(2)});
    Smm.SmmVariables().Set(SetupName, SetupGuid, SetupVariable(Option));
    Sim.Variables().Set(SetupName, SetupGuid, SetupVariable(Option));
  }

  // Loads the driver into SMM, then forgets what the load did to the ports and stores,
  // so that a test sees only what the SMIs do.
  void LoadAndClear() {
    ASSERT_EQ(StartImage(), EFI_SUCCESS);
    ASSERT_EQ(Smm.Callbacks().size(), 1u);
    Sim.Ports().ClearTrace();
    Smm.SmmVariables().ClearCalls();
    Sim.Variables().ClearCalls();
  }

  // One SMI; the callback must answer EFI_SUCCESS.
  void Smi() {
    const std::vector<EFI_STATUS> Results = Smm.TriggerSmi();
    ASSERT_EQ(Results.size(), 1u);
    EXPECT_EQ(Results[0], EFI_SUCCESS);
  }

  std::vector<PortRun> PortRuns() { return Runs(Sim.Ports().Trace()); }

  // GPIs whose events raise SMI# now, under the LPC bridge's current routing.
  UINT16 SmiSources() const { return Events.SmiSources(Pci.Read32(0, 0x1F, 0, 0xB8)); }

  sim::Platform Sim;
  sim::EmbeddedController Ec;
  sim::EventRegisters Events;
  sim::BytePort Mailbox;
  sim::PciConfigPorts Pci;
  sim::SmmCore Smm;
  std::vector<UINT8> DevicePath = WithEnd(DeviceNodes);
  std::vector<UINT8> FilePath = WithEnd(FileNodes);
  EFI_HANDLE Image = nullptr;
  EFI_HANDLE Device = nullptr;
  EFI_RUNTIME_SERVICES Unrelated = {};
};

// A test on one machine, with its parts at hand under their own names; table tests
// that need a fresh machine per case build an EcMachine of their own. Each test file
// names its own suite by a one-line subclass.
class EcSmmFixture : public ::testing::Test {
 protected:
  void TearDown() override { M.Sim.ExpectCleanShutdown(); }

  static std::vector<UINT8> Joined(const std::vector<UINT8> &A, const std::vector<UINT8> &B) {
    return EcMachine::Joined(A, B);
  }
  EFI_STATUS StartImage() { return M.StartImage(); }
  void ArrangeSmmPlatform(UINT8 Option = 1) { M.ArrangeSmmPlatform(Option); }
  void LoadAndClear() { M.LoadAndClear(); }
  void Smi() { M.Smi(); }
  std::vector<PortRun> PortRuns() { return M.PortRuns(); }
  UINT16 SmiSources() const { return M.SmiSources(); }
  EFI_CONFIGURATION_TABLE OtherEntry(UINT8 Tag) { return M.OtherEntry(Tag); }

  EcMachine M;
  sim::Platform &Sim = M.Sim;
  sim::EmbeddedController &Ec = M.Ec;
  sim::EventRegisters &Events = M.Events;
  sim::BytePort &Mailbox = M.Mailbox;
  sim::PciConfigPorts &Pci = M.Pci;
  sim::SmmCore &Smm = M.Smm;
  EFI_HANDLE &Image = M.Image;
};

}  // namespace ectest
