// One simulated platform per test: system table, boot and runtime services, handle
// database, driver-model dispatcher, port and memory buses. Firmware calls carry no
// context, so the platform most recently created (and still alive) is the current one
// that every table entry, port access and low-memory helper works on.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "BootServices.h"
#include "Dispatcher.h"
#include "HandleDatabase.h"
#include "LowMemory.h"
#include "MemoryBus.h"
#include "PortBus.h"
#include "Protocol/LoadedImage.h"
#include "RuntimeServices.h"

namespace sim {

// Entries of EFI_BOOT_SERVICES that no model implements, called by the code under test.
struct UnmodelledCall {
  const char *Name;
};

class Platform {
 public:
  Platform();
  ~Platform();
  Platform(const Platform &) = delete;
  Platform &operator=(const Platform &) = delete;

  // The current platform; a test failure (and abort) when none exists.
  static Platform &Current();
  static Platform *CurrentOrNull();

  // Tables as the firmware hands them over.
  EFI_SYSTEM_TABLE *SystemTable() { return &System; }
  EFI_BOOT_SERVICES *BootServicesTable() { return &BootTable; }
  EFI_RUNTIME_SERVICES *RuntimeServicesTable() { return Runtime.Table(); }

  // Models.
  BootServices &Boot() { return BootModel; }
  HandleDatabase &Handles() { return HandleModel; }
  Dispatcher &Drivers() { return DispatcherModel; }
  PortBus &Ports() { return PortModel; }
  MemoryBus &Memory() { return MemoryModel; }
  VariableStore &Variables() { return VariableModel; }
  RuntimeServices &RuntimeModel() { return Runtime; }

  // A new image handle carrying a loaded-image protocol (owned by the platform) whose
  // SystemTable is this platform's; what a driver's entry point receives.
  EFI_HANDLE CreateImageHandle();
  EFI_LOADED_IMAGE_PROTOCOL *LoadedImage(EFI_HANDLE ImageHandle);

  // Driver-model helpers, as the boot manager would drive them.
  EFI_STATUS ConnectAll() { return DispatcherModel.ConnectAll(); }
  EFI_STATUS Connect(EFI_HANDLE Controller, bool Recursive = true) {
    return DispatcherModel.ConnectController(Controller, nullptr, nullptr, Recursive);
  }
  EFI_STATUS Disconnect(EFI_HANDLE Controller, EFI_HANDLE Driver = nullptr,
                        EFI_HANDLE Child = nullptr) {
    return DispatcherModel.DisconnectController(Controller, Driver, Child);
  }

  // End-of-test checks: no pool or pages left allocated; TPL back at TPL_APPLICATION.
  void ExpectNoLeaks() const { BootModel.ExpectNoLeaks(); }
  void ExpectCleanShutdown() const {
    BootModel.ExpectNoLeaks();
    BootModel.ExpectTplAtApplication();
  }

  const std::vector<UnmodelledCall> &Unmodelled() const { return UnmodelledCalls; }
  void RecordUnmodelled(const char *Name);  // used by the table's stubs

  // Pages of the low arena that tests filled (sim::LowMemory::Write): page allocation
  // avoids them.
  void ReserveLowRange(EFI_PHYSICAL_ADDRESS Address, UINTN Length) {
    BootModel.ReserveLowRange(Address, Length);
  }
  bool LowPageReserved(EFI_PHYSICAL_ADDRESS PageAddress) const {
    return BootModel.LowPageReserved(PageAddress);
  }

 private:
  Platform *Previous;
  BootServices BootModel;
  HandleDatabase HandleModel;
  Dispatcher DispatcherModel;
  PortBus PortModel;
  MemoryBus MemoryModel;
  VariableStore VariableModel;
  RuntimeServices Runtime;
  EFI_BOOT_SERVICES BootTable;
  EFI_SYSTEM_TABLE System;
  std::vector<std::unique_ptr<EFI_LOADED_IMAGE_PROTOCOL>> Images;
  std::vector<UnmodelledCall> UnmodelledCalls;
};

// Fixture: a fresh platform per test, checked for leaks and TPL balance at the end.
// A test that deliberately ends with memory held sets CheckAtTearDown = false.
class PlatformTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (CheckAtTearDown) Sim.ExpectCleanShutdown();
  }
  Platform Sim;
  bool CheckAtTearDown = true;
};

}  // namespace sim
