// The handle database keeps the protocol and open-protocol rules firmware enforces.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>

#include "FakeDriver.h"
#include "Platform.h"

namespace {

using simtest::FakeDriver;
using simtest::ProtocolA;
using simtest::ProtocolB;
using simtest::ProtocolC;

class HandleDatabaseTest : public sim::PlatformTest {
 protected:
  EFI_BOOT_SERVICES *Bs() { return Sim.BootServicesTable(); }
  sim::HandleDatabase &Db() { return Sim.Handles(); }
  int InterfaceA = 0, InterfaceB = 0, InterfaceC = 0;
};

TEST_F(HandleDatabaseTest, InstallCreatesHandleAndLastUninstallDestroysIt) {
  EFI_HANDLE H = nullptr;
  ASSERT_EQ(Bs()->InstallProtocolInterface(&H, &ProtocolA, EFI_NATIVE_INTERFACE, &InterfaceA),
            EFI_SUCCESS);
  ASSERT_NE(H, nullptr);
  EXPECT_EQ(Bs()->InstallProtocolInterface(&H, &ProtocolB, EFI_NATIVE_INTERFACE, &InterfaceB),
            EFI_SUCCESS);
  EXPECT_EQ(Bs()->InstallProtocolInterface(&H, &ProtocolA, EFI_NATIVE_INTERFACE, &InterfaceC),
            EFI_INVALID_PARAMETER)
      << "a protocol is installed once per handle";
  EXPECT_EQ(Db().Protocols(H).size(), 2u);

  EXPECT_EQ(Bs()->UninstallProtocolInterface(H, &ProtocolA, &InterfaceB), EFI_NOT_FOUND)
      << "the interface must match";
  EXPECT_EQ(Bs()->UninstallProtocolInterface(H, &ProtocolA, &InterfaceA), EFI_SUCCESS);
  EXPECT_TRUE(Db().IsHandle(H));
  EXPECT_EQ(Bs()->UninstallProtocolInterface(H, &ProtocolB, &InterfaceB), EFI_SUCCESS);
  EXPECT_FALSE(Db().IsHandle(H)) << "a handle without protocols is destroyed";

  VOID *I = &InterfaceA;
  EXPECT_EQ(Bs()->HandleProtocol(H, &ProtocolB, &I), EFI_INVALID_PARAMETER);
  EFI_HANDLE Bogus = &InterfaceA;
  EXPECT_EQ(Bs()->InstallProtocolInterface(&Bogus, &ProtocolA, EFI_NATIVE_INTERFACE, &InterfaceA),
            EFI_INVALID_PARAMETER);
}

TEST_F(HandleDatabaseTest, HandleAndLocateProtocol) {
  EFI_HANDLE H = Db().Install(nullptr, ProtocolA, &InterfaceA);
  VOID *I = nullptr;
  EXPECT_EQ(Bs()->HandleProtocol(H, &ProtocolA, &I), EFI_SUCCESS);
  EXPECT_EQ(I, &InterfaceA);
  EXPECT_EQ(Bs()->HandleProtocol(H, &ProtocolB, &I), EFI_UNSUPPORTED);
  EXPECT_EQ(Bs()->LocateProtocol(&ProtocolA, nullptr, &I), EFI_SUCCESS);
  EXPECT_EQ(I, &InterfaceA);
  EXPECT_EQ(Bs()->LocateProtocol(&ProtocolB, nullptr, &I), EFI_NOT_FOUND);
  EXPECT_EQ(I, nullptr);
}

// One open on a controller that already carries some opens; the status and the
// interface handed back follow the open-protocol rules.
struct OpenCase {
  const char *Name;
  UINT32 Held;        // attributes of an open already held by agent 1 (0: none)
  int Agent;          // 1 or 2 (0: an invalid handle)
  int Controller;     // 0: null, 1: the controller itself, 2: another handle, 3: invalid
  UINT32 Attributes;
  bool NullInterface;
  bool MissingProtocol;
  EFI_STATUS Expected;
  bool InterfaceReturned;
  bool Recorded;  // a new open entry is recorded
};

const OpenCase OpenCases[] = {
    {"by driver", 0, 1, 1, EFI_OPEN_PROTOCOL_BY_DRIVER, false, false, EFI_SUCCESS, true, true},
    {"by driver again, same agent", EFI_OPEN_PROTOCOL_BY_DRIVER, 1, 1, EFI_OPEN_PROTOCOL_BY_DRIVER,
     false, false, EFI_ALREADY_STARTED, true, false},
    {"by driver, other agent", EFI_OPEN_PROTOCOL_BY_DRIVER, 2, 1, EFI_OPEN_PROTOCOL_BY_DRIVER, false,
     false, EFI_ACCESS_DENIED, false, false},
    {"get protocol while held by driver", EFI_OPEN_PROTOCOL_BY_DRIVER, 2, 1,
     EFI_OPEN_PROTOCOL_GET_PROTOCOL, false, false, EFI_SUCCESS, true, true},
    {"test protocol, no interface pointer", EFI_OPEN_PROTOCOL_BY_DRIVER, 2, 0,
     EFI_OPEN_PROTOCOL_TEST_PROTOCOL, true, false, EFI_SUCCESS, false, false},
    {"get protocol, no interface pointer", 0, 1, 0, EFI_OPEN_PROTOCOL_GET_PROTOCOL, true, false,
     EFI_INVALID_PARAMETER, false, false},
    {"protocol missing", 0, 1, 1, EFI_OPEN_PROTOCOL_BY_DRIVER, false, true, EFI_UNSUPPORTED, false,
     false},
    {"test protocol, protocol missing", 0, 1, 0, EFI_OPEN_PROTOCOL_TEST_PROTOCOL, true, true,
     EFI_UNSUPPORTED, false, false},
    {"by driver, invalid agent", 0, 0, 1, EFI_OPEN_PROTOCOL_BY_DRIVER, false, false,
     EFI_INVALID_PARAMETER, false, false},
    {"by driver, null controller", 0, 1, 0, EFI_OPEN_PROTOCOL_BY_DRIVER, false, false,
     EFI_INVALID_PARAMETER, false, false},
    {"by child, controller is the handle", 0, 1, 1, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, false,
     false, EFI_INVALID_PARAMETER, false, false},
    {"by child, invalid controller", 0, 1, 3, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, false, false,
     EFI_INVALID_PARAMETER, false, false},
    {"by child, another handle", EFI_OPEN_PROTOCOL_BY_DRIVER, 1, 2,
     EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER, false, false, EFI_SUCCESS, true, true},
    {"exclusive while held exclusive", EFI_OPEN_PROTOCOL_EXCLUSIVE, 2, 0, EFI_OPEN_PROTOCOL_EXCLUSIVE,
     false, false, EFI_ACCESS_DENIED, false, false},
    {"by driver while held exclusive", EFI_OPEN_PROTOCOL_EXCLUSIVE, 2, 1, EFI_OPEN_PROTOCOL_BY_DRIVER,
     false, false, EFI_ACCESS_DENIED, false, false},
    {"by handle protocol", 0, 1, 0, EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL, false, false, EFI_SUCCESS,
     true, true},
    {"undefined attribute combination", 0, 1, 1,
     EFI_OPEN_PROTOCOL_GET_PROTOCOL | EFI_OPEN_PROTOCOL_BY_DRIVER, false, false,
     EFI_INVALID_PARAMETER, false, false},
};

TEST_F(HandleDatabaseTest, OpenProtocolRules) {
  for (const OpenCase &C : OpenCases) {
    sim::Platform P;  // a fresh database per case
    EFI_BOOT_SERVICES *B = P.BootServicesTable();
    EFI_HANDLE Controller = P.Handles().Install(nullptr, ProtocolA, &InterfaceA);
    EFI_HANDLE Other = P.Handles().Install(nullptr, ProtocolB, &InterfaceB);
    EFI_HANDLE Agent1 = P.Handles().Install(nullptr, ProtocolC, &InterfaceC);
    EFI_HANDLE Agent2 = P.Handles().Install(nullptr, ProtocolC, &InterfaceC);
    if (C.Held != 0) {
      VOID *I;
      ASSERT_EQ(B->OpenProtocol(Controller, &ProtocolA, &I, Agent1,
                                C.Held == EFI_OPEN_PROTOCOL_EXCLUSIVE ? nullptr : Controller, C.Held),
                EFI_SUCCESS)
          << C.Name;
    }
    EFI_HANDLE Agent = C.Agent == 1 ? Agent1 : C.Agent == 2 ? Agent2 : EFI_HANDLE(&InterfaceB);
    EFI_HANDLE Ctl = C.Controller == 0   ? nullptr
                     : C.Controller == 1 ? Controller
                     : C.Controller == 2 ? Other
                                         : EFI_HANDLE(&InterfaceB);
    size_t Before = P.Handles().Opens(Controller, C.MissingProtocol ? ProtocolB : ProtocolA).size();
    VOID *Interface = &InterfaceB;  // stale value the call must replace
    EFI_STATUS Status = B->OpenProtocol(Controller, C.MissingProtocol ? &ProtocolB : &ProtocolA,
                                        C.NullInterface ? nullptr : &Interface, Agent, Ctl,
                                        C.Attributes);
    EXPECT_EQ(Status, C.Expected) << C.Name;
    if (C.InterfaceReturned) EXPECT_EQ(Interface, &InterfaceA) << C.Name;
    if (!C.InterfaceReturned && !C.NullInterface) EXPECT_NE(Interface, &InterfaceA) << C.Name;
    size_t After = P.Handles().Opens(Controller, ProtocolA).size();
    if (!C.MissingProtocol) EXPECT_EQ(After, Before + (C.Recorded ? 1 : 0)) << C.Name;
  }
}

TEST_F(HandleDatabaseTest, RepeatedOpenCountsAndCloseRemovesAll) {
  EFI_HANDLE Controller = Db().Install(nullptr, ProtocolA, &InterfaceA);
  EFI_HANDLE Agent = Db().Install(nullptr, ProtocolC, &InterfaceC);
  VOID *I;
  for (int N = 0; N < 2; ++N)
    ASSERT_EQ(Bs()->OpenProtocol(Controller, &ProtocolA, &I, Agent, Controller,
                                 EFI_OPEN_PROTOCOL_GET_PROTOCOL),
              EFI_SUCCESS);
  std::vector<sim::OpenRecord> Expected = {
      {Agent, Controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL, 2}};
  EXPECT_EQ(Db().Opens(Controller, ProtocolA), Expected);

  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  ASSERT_EQ(Bs()->OpenProtocolInformation(Controller, &ProtocolA, &Entries, &Count), EFI_SUCCESS);
  ASSERT_EQ(Count, 1u);
  EXPECT_EQ(Entries[0].AgentHandle, Agent);
  EXPECT_EQ(Entries[0].OpenCount, 2u);
  EXPECT_EQ(Bs()->FreePool(Entries), EFI_SUCCESS) << "the entry buffer is the caller's pool";

  EXPECT_EQ(Bs()->CloseProtocol(Controller, &ProtocolA, Agent, Controller), EFI_SUCCESS);
  EXPECT_TRUE(Db().Opens(Controller, ProtocolA).empty());
  EXPECT_EQ(Bs()->CloseProtocol(Controller, &ProtocolA, Agent, Controller), EFI_NOT_FOUND)
      << "closing an open that does not exist";
  EXPECT_EQ(Bs()->CloseProtocol(Controller, &ProtocolB, Agent, Controller), EFI_NOT_FOUND);
}

TEST_F(HandleDatabaseTest, UninstallRefusedWhileTheHolderWillNotStop) {
  EFI_HANDLE Controller = Db().Install(nullptr, ProtocolA, &InterfaceA);
  FakeDriver Holder(0x10);
  Holder.TakesByDriver(ProtocolA);
  int Stops = 0;
  Holder.Stop = [&](FakeDriver &, EFI_HANDLE, UINTN, EFI_HANDLE *) {
    ++Stops;
    return EFI_DEVICE_ERROR;
  };
  ASSERT_EQ(Sim.Connect(Controller), EFI_SUCCESS);

  EXPECT_EQ(Bs()->UninstallProtocolInterface(Controller, &ProtocolA, &InterfaceA),
            EFI_ACCESS_DENIED);
  EXPECT_EQ(Stops, 1) << "the firmware asks the holder to stop first";
  EXPECT_TRUE(Db().HasProtocol(Controller, ProtocolA));
  ASSERT_EQ(Db().Opens(Controller, ProtocolA).size(), 1u);
  EXPECT_EQ(Db().Opens(Controller, ProtocolA)[0].AgentHandle, Holder.Handle);

  // A holder that never drops its open keeps the protocol for good.
  Holder.Stop = [](FakeDriver &, EFI_HANDLE, UINTN, EFI_HANDLE *) { return EFI_SUCCESS; };
  EXPECT_EQ(Bs()->UninstallProtocolInterface(Controller, &ProtocolA, &InterfaceA),
            EFI_ACCESS_DENIED);
  EXPECT_TRUE(Db().HasProtocol(Controller, ProtocolA));

  Holder.TakesByDriver(ProtocolA);
  EXPECT_EQ(Sim.Disconnect(Controller), EFI_SUCCESS);
}

TEST_F(HandleDatabaseTest, UninstallStopsTheHolderAndDropsPlainOpens) {
  EFI_HANDLE Controller = Db().Install(nullptr, ProtocolA, &InterfaceA);
  Db().Install(Controller, ProtocolB, &InterfaceB);
  EFI_HANDLE Reader = Db().Install(nullptr, ProtocolC, &InterfaceC);
  FakeDriver Holder(0x10);
  Holder.TakesByDriver(ProtocolA);
  std::vector<EFI_HANDLE> Stopped;
  Holder.Stop = [&](FakeDriver &D, EFI_HANDLE C, UINTN, EFI_HANDLE *) {
    Stopped.push_back(C);
    return D.Bs()->CloseProtocol(C, &ProtocolA, D.Handle, C);
  };
  ASSERT_EQ(Sim.Connect(Controller), EFI_SUCCESS);
  VOID *I;
  ASSERT_EQ(Bs()->OpenProtocol(Controller, &ProtocolA, &I, Reader, nullptr,
                               EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);

  EXPECT_EQ(Bs()->UninstallProtocolInterface(Controller, &ProtocolA, &InterfaceA), EFI_SUCCESS);
  EXPECT_EQ(Stopped, std::vector<EFI_HANDLE>{Controller});
  EXPECT_FALSE(Db().HasProtocol(Controller, ProtocolA));
}

TEST_F(HandleDatabaseTest, UninstallRefusedWhileAChildHoldsIt) {
  EFI_HANDLE Controller = Db().Install(nullptr, ProtocolA, &InterfaceA);
  EFI_HANDLE Child = Db().Install(nullptr, ProtocolB, &InterfaceB);
  EFI_HANDLE Agent = Db().Install(nullptr, ProtocolC, &InterfaceC);
  VOID *I;
  ASSERT_EQ(Bs()->OpenProtocol(Controller, &ProtocolA, &I, Agent, Child,
                               EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER),
            EFI_SUCCESS);
  EXPECT_EQ(Bs()->UninstallProtocolInterface(Controller, &ProtocolA, &InterfaceA),
            EFI_ACCESS_DENIED);
  EXPECT_EQ(Bs()->CloseProtocol(Controller, &ProtocolA, Agent, Child), EFI_SUCCESS);
  EXPECT_EQ(Bs()->UninstallProtocolInterface(Controller, &ProtocolA, &InterfaceA), EFI_SUCCESS);
}

TEST_F(HandleDatabaseTest, InstallMultipleIsAllOrNothing) {
  EFI_HANDLE H = nullptr;
  ASSERT_EQ(Bs()->InstallMultipleProtocolInterfaces(&H, &ProtocolA, &InterfaceA, &ProtocolB,
                                                    &InterfaceB, nullptr),
            EFI_SUCCESS);
  ASSERT_NE(H, nullptr) << "a null handle gets a new one";
  EXPECT_EQ(Db().Protocols(H).size(), 2u);

  // The second pair is already there: the first must not stay installed.
  EXPECT_EQ(Bs()->InstallMultipleProtocolInterfaces(&H, &ProtocolC, &InterfaceC, &ProtocolA,
                                                    &InterfaceA, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_FALSE(Db().HasProtocol(H, ProtocolC));

  EFI_HANDLE Fresh = nullptr;
  EXPECT_EQ(Bs()->InstallMultipleProtocolInterfaces(&Fresh, &ProtocolC, &InterfaceC, &ProtocolC,
                                                    &InterfaceA, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(Fresh, nullptr);
  EXPECT_EQ(Db().HandlesWith(ProtocolC).size(), 0u) << "no handle is left behind";

  // Uninstall: the second pair does not match, so the first comes back.
  EXPECT_EQ(Bs()->UninstallMultipleProtocolInterfaces(H, &ProtocolA, &InterfaceA, &ProtocolB,
                                                      &InterfaceC, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Db().HasProtocol(H, ProtocolA));
  EXPECT_TRUE(Db().HasProtocol(H, ProtocolB));
  EXPECT_EQ(Bs()->UninstallMultipleProtocolInterfaces(H, &ProtocolA, &InterfaceA, &ProtocolB,
                                                      &InterfaceB, nullptr),
            EFI_SUCCESS);
  EXPECT_FALSE(Db().IsHandle(H));
}

TEST_F(HandleDatabaseTest, SecondIdenticalDevicePathIsRefused) {
  const UINT8 Path[] = {0x01, 0x01, 0x06, 0x00, 0x00, 0x02, 0x7F, 0xFF, 0x04, 0x00};
  UINT8 SamePath[sizeof(Path)];
  std::memcpy(SamePath, Path, sizeof(Path));
  EFI_HANDLE First = nullptr, Second = nullptr;
  ASSERT_EQ(Bs()->InstallMultipleProtocolInterfaces(&First, &gEfiDevicePathProtocolGuid,
                                                    const_cast<UINT8 *>(Path), nullptr),
            EFI_SUCCESS);
  EXPECT_EQ(Bs()->InstallMultipleProtocolInterfaces(&Second, &ProtocolA, &InterfaceA,
                                                    &gEfiDevicePathProtocolGuid, SamePath, nullptr),
            EFI_ALREADY_STARTED);
  EXPECT_EQ(Second, nullptr);
  EXPECT_TRUE(Db().HandlesWith(ProtocolA).empty());
  Db().Uninstall(First, gEfiDevicePathProtocolGuid, const_cast<UINT8 *>(Path));
}

TEST_F(HandleDatabaseTest, LocateHandleBufferGivesCallerOwnedPool) {
  EFI_HANDLE H1 = Db().Install(nullptr, ProtocolA, &InterfaceA);
  Db().Install(nullptr, ProtocolB, &InterfaceB);
  EFI_HANDLE H3 = Db().Install(nullptr, ProtocolA, &InterfaceC);
  UINTN Count = 0;
  EFI_HANDLE *Buffer = nullptr;
  ASSERT_EQ(Bs()->LocateHandleBuffer(ByProtocol, &ProtocolA, nullptr, &Count, &Buffer), EFI_SUCCESS);
  ASSERT_EQ(Count, 2u);
  EXPECT_EQ(Buffer[0], H1);
  EXPECT_EQ(Buffer[1], H3);
  EXPECT_NE(Sim.Boot().FindPool(Buffer), nullptr);
  EXPECT_EQ(Bs()->FreePool(Buffer), EFI_SUCCESS);
  EXPECT_EQ(Bs()->LocateHandleBuffer(ByProtocol, &ProtocolC, nullptr, &Count, &Buffer), EFI_NOT_FOUND);

  EFI_GUID **Guids = nullptr;
  ASSERT_EQ(Bs()->ProtocolsPerHandle(H1, &Guids, &Count), EFI_SUCCESS);
  ASSERT_EQ(Count, 1u);
  EXPECT_TRUE(SameGuid(*Guids[0], ProtocolA));
  EXPECT_EQ(Bs()->FreePool(Guids), EFI_SUCCESS);
}

TEST_F(HandleDatabaseTest, InjectedFailureHitsTheChosenCallOnly) {
  EFI_HANDLE Controller = Db().Install(nullptr, ProtocolA, &InterfaceA);
  Sim.Boot().FailCall(sim::Service::OpenProtocol, 2, EFI_DEVICE_ERROR);
  VOID *I;
  EXPECT_EQ(Bs()->OpenProtocol(Controller, &ProtocolA, &I, nullptr, nullptr,
                               EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(Bs()->OpenProtocol(Controller, &ProtocolA, &I, nullptr, nullptr,
                               EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_DEVICE_ERROR);
  EXPECT_EQ(Bs()->OpenProtocol(Controller, &ProtocolA, &I, nullptr, nullptr,
                               EFI_OPEN_PROTOCOL_GET_PROTOCOL),
            EFI_SUCCESS);
  EXPECT_EQ(Sim.Boot().Calls(sim::Service::OpenProtocol), 3u);

  Sim.Boot().FailCall(sim::Service::InstallMultipleProtocolInterfaces);
  EFI_HANDLE H = nullptr;
  EXPECT_EQ(Bs()->InstallMultipleProtocolInterfaces(&H, &ProtocolB, &InterfaceB, nullptr),
            EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(H, nullptr);
}

}  // namespace
