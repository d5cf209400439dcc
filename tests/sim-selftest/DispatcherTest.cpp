// ConnectController and DisconnectController follow the driver model: bindings by
// Version, every willing driver started, children torn down before their parent.
#include <gtest/gtest.h>

#include <string>

#include "FakeDriver.h"
#include "Platform.h"

namespace {

using simtest::FakeDriver;
using simtest::ProtocolA;
using simtest::ProtocolB;
using simtest::ProtocolC;

class DispatcherTest : public sim::PlatformTest {
 protected:
  // "Supported(0x24)", "Start(0x10)", "Stop(0x24,2)": the dispatcher's calls in order.
  std::vector<std::string> History() {
    std::vector<std::string> Out;
    for (const sim::BindingCall &C : Sim.Drivers().History()) {
      char Text[48];
      const char *Kind = C.Kind == sim::BindingCall::Supported ? "Supported"
                         : C.Kind == sim::BindingCall::Start   ? "Start"
                                                               : "Stop";
      if (C.Kind == sim::BindingCall::Stop)
        std::snprintf(Text, sizeof(Text), "%s(0x%X,%zu)", Kind, C.Binding->Version, C.Children.size());
      else
        std::snprintf(Text, sizeof(Text), "%s(0x%X)", Kind, C.Binding->Version);
      Out.push_back(Text);
    }
    return Out;
  }
  int InterfaceA = 0, InterfaceB = 0, InterfaceC = 0;
};

TEST_F(DispatcherTest, BindingsAreTriedByVersionHighestFirst) {
  FakeDriver Low(0x10), High(0x24), Middle(0x18);
  EFI_HANDLE Controller = Sim.Handles().Install(nullptr, ProtocolA, &InterfaceA);
  EXPECT_EQ(Sim.Connect(Controller), EFI_NOT_FOUND) << "nobody supports it";
  std::vector<std::string> Expected = {"Supported(0x24)", "Supported(0x18)", "Supported(0x10)"};
  EXPECT_EQ(History(), Expected);
}

TEST_F(DispatcherTest, EveryWillingDriverStartsAndAnEarlierStartCanEnableALaterOne) {
  // The higher driver publishes protocol B on the controller; the lower one wants B.
  FakeDriver Lower(0x10), Higher(0x24);
  Higher.TakesByDriver(ProtocolA);
  Higher.Start = [this](FakeDriver &D, EFI_HANDLE C) {
    VOID *I;
    EFI_STATUS S = D.Bs()->OpenProtocol(C, &ProtocolA, &I, D.Handle, C, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(S)) return S;
    return D.Bs()->InstallProtocolInterface(&C, &ProtocolB, EFI_NATIVE_INTERFACE, &InterfaceB);
  };
  Higher.Stop = [this](FakeDriver &D, EFI_HANDLE C, UINTN, EFI_HANDLE *) {
    EFI_STATUS S = D.Bs()->UninstallProtocolInterface(C, &ProtocolB, &InterfaceB);
    if (EFI_ERROR(S)) return S;
    return D.Bs()->CloseProtocol(C, &ProtocolA, D.Handle, C);
  };
  Lower.TakesByDriver(ProtocolB);
  EFI_HANDLE Controller = Sim.Handles().Install(nullptr, ProtocolA, &InterfaceA);

  EXPECT_EQ(Sim.Connect(Controller), EFI_SUCCESS);
  std::vector<std::string> Expected = {"Supported(0x24)", "Start(0x24)", "Supported(0x10)",
                                       "Start(0x10)"};
  EXPECT_EQ(History(), Expected);
  EXPECT_EQ(Sim.Handles().DriversManaging(Controller),
            (std::vector<EFI_HANDLE>{Lower.Handle, Higher.Handle}));

  // Teardown: the last attached goes first, so B is free when the higher one removes it.
  Sim.Drivers().ClearHistory();
  EXPECT_EQ(Sim.Disconnect(Controller), EFI_SUCCESS);
  Expected = {"Stop(0x10,0)", "Stop(0x24,0)"};
  EXPECT_EQ(History(), Expected);
  EXPECT_FALSE(Sim.Handles().HasProtocol(Controller, ProtocolB));
}

TEST_F(DispatcherTest, UninstallingAHeldProtocolStopsItsHolderFirst) {
  // As above, but the driver that publishes B is disconnected alone: removing B makes the
  // firmware stop B's holder inside the uninstall.
  FakeDriver Lower(0x10), Higher(0x24);
  Higher.TakesByDriver(ProtocolA);
  Higher.Start = [this](FakeDriver &D, EFI_HANDLE C) {
    VOID *I;
    D.Bs()->OpenProtocol(C, &ProtocolA, &I, D.Handle, C, EFI_OPEN_PROTOCOL_BY_DRIVER);
    return D.Bs()->InstallProtocolInterface(&C, &ProtocolB, EFI_NATIVE_INTERFACE, &InterfaceB);
  };
  Higher.Stop = [this](FakeDriver &D, EFI_HANDLE C, UINTN, EFI_HANDLE *) {
    EFI_STATUS S = D.Bs()->UninstallProtocolInterface(C, &ProtocolB, &InterfaceB);
    if (EFI_ERROR(S)) return S;
    return D.Bs()->CloseProtocol(C, &ProtocolA, D.Handle, C);
  };
  Lower.TakesByDriver(ProtocolB);
  EFI_HANDLE Controller = Sim.Handles().Install(nullptr, ProtocolA, &InterfaceA);
  ASSERT_EQ(Sim.Connect(Controller), EFI_SUCCESS);
  Sim.Drivers().ClearHistory();

  EXPECT_EQ(Sim.Disconnect(Controller, Higher.Handle), EFI_SUCCESS);
  std::vector<std::string> Expected = {"Stop(0x24,0)", "Stop(0x10,0)"};
  EXPECT_EQ(History(), Expected) << "the lower Stop runs inside the higher one's uninstall";
  EXPECT_TRUE(Sim.Handles().DriversManaging(Controller).empty());
}

// A bus driver makes one child per Start; a driver for the children binds to each.
TEST_F(DispatcherTest, ChildrenAreTornDownBeforeTheirParent) {
  FakeDriver Bus(0x30), ChildDriver(0x20);
  Bus.TakesByDriver(ProtocolA);
  std::vector<EFI_HANDLE> Children;
  Bus.Start = [&](FakeDriver &D, EFI_HANDLE C) {
    VOID *I;
    EFI_STATUS S = D.Bs()->OpenProtocol(C, &ProtocolA, &I, D.Handle, C, EFI_OPEN_PROTOCOL_BY_DRIVER);
    if (EFI_ERROR(S)) return S;
    for (int N = 0; N < 2; ++N) {
      EFI_HANDLE Child = nullptr;
      D.Bs()->InstallProtocolInterface(&Child, &ProtocolC, EFI_NATIVE_INTERFACE, &InterfaceC);
      D.Bs()->OpenProtocol(C, &ProtocolA, &I, D.Handle, Child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
      Children.push_back(Child);
    }
    return EFI_SUCCESS;
  };
  std::vector<std::pair<UINTN, EFI_HANDLE>> BusStops;
  Bus.Stop = [&](FakeDriver &D, EFI_HANDLE C, UINTN Count, EFI_HANDLE *List) {
    BusStops.push_back({Count, C});
    for (UINTN N = 0; N < Count; ++N) {
      D.Bs()->CloseProtocol(C, &ProtocolA, D.Handle, List[N]);
      EFI_STATUS S = D.Bs()->UninstallProtocolInterface(List[N], &ProtocolC, &InterfaceC);
      if (EFI_ERROR(S)) return S;
    }
    if (Count == 0) D.Bs()->CloseProtocol(C, &ProtocolA, D.Handle, C);
    return EFI_SUCCESS;
  };
  ChildDriver.TakesByDriver(ProtocolC);
  EFI_HANDLE Controller = Sim.Handles().Install(nullptr, ProtocolA, &InterfaceA);

  EXPECT_EQ(Sim.Connect(Controller, /*Recursive=*/true), EFI_SUCCESS);
  ASSERT_EQ(Children.size(), 2u);
  for (EFI_HANDLE Child : Children)
    EXPECT_EQ(Sim.Handles().DriversManaging(Child), std::vector<EFI_HANDLE>{ChildDriver.Handle})
        << "connect -r reaches the children";
  EXPECT_EQ(Sim.Handles().ChildrenOf(Controller, Bus.Handle), Children);

  Sim.Drivers().ClearHistory();
  EXPECT_EQ(Sim.Disconnect(Controller), EFI_SUCCESS);
  std::vector<std::string> Expected = {"Stop(0x20,0)", "Stop(0x20,0)", "Stop(0x30,2)", "Stop(0x30,0)"};
  EXPECT_EQ(History(), Expected);
  for (EFI_HANDLE Child : Children) EXPECT_FALSE(Sim.Handles().IsHandle(Child));
  EXPECT_TRUE(Sim.Handles().DriversManaging(Controller).empty());
}

TEST_F(DispatcherTest, ConnectControllerThroughTheTable) {
  FakeDriver Driver(0x10);
  Driver.TakesByDriver(ProtocolA);
  EFI_HANDLE Controller = Sim.Handles().Install(nullptr, ProtocolA, &InterfaceA);
  EFI_BOOT_SERVICES *Bs = Sim.BootServicesTable();
  EXPECT_EQ(Bs->ConnectController(nullptr, nullptr, nullptr, TRUE), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_SUCCESS);
  EXPECT_EQ(Bs->ConnectController(Controller, nullptr, nullptr, FALSE), EFI_NOT_FOUND)
      << "already managed: Supported sees the open and refuses";
  EXPECT_EQ(Bs->DisconnectController(Controller, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(Sim.Handles().Opens(Controller, ProtocolA).empty());
  EXPECT_EQ(Sim.ConnectAll(), EFI_SUCCESS);
  EXPECT_EQ(Sim.Handles().DriversManaging(Controller), std::vector<EFI_HANDLE>{Driver.Handle});
  EXPECT_EQ(Sim.Disconnect(Controller), EFI_SUCCESS);
}

TEST_F(DispatcherTest, AFailingStopIsADeviceError) {
  FakeDriver Driver(0x10);
  Driver.TakesByDriver(ProtocolA);
  EFI_HANDLE Controller = Sim.Handles().Install(nullptr, ProtocolA, &InterfaceA);
  ASSERT_EQ(Sim.Connect(Controller), EFI_SUCCESS);
  auto Real = Driver.Stop;
  Driver.Stop = [](FakeDriver &, EFI_HANDLE, UINTN, EFI_HANDLE *) { return EFI_DEVICE_ERROR; };
  EXPECT_EQ(Sim.Disconnect(Controller), EFI_DEVICE_ERROR);
  Driver.Stop = Real;
  EXPECT_EQ(Sim.Disconnect(Controller), EFI_SUCCESS);
}

// By the specification a driver named that does not manage the controller is success
// and a refused Stop a device error. OVMF counts the drivers it stopped: none is
// EFI_NOT_FOUND in both cases, and one is success even when another refused.
TEST_F(DispatcherTest, WhatADisconnectAnswersUnderEachRule) {
  const struct {
    const char *Name;
    bool Named;          // the disconnect names the refusing driver
    bool SecondManages;  // another driver manages the controller too, and stops
    EFI_STATUS Specification;
    EFI_STATUS Ovmf;
  } Cases[] = {
      {"a driver that manages nothing", true, false, EFI_SUCCESS, EFI_NOT_FOUND},
      {"the one driver refuses", false, false, EFI_DEVICE_ERROR, EFI_NOT_FOUND},
      {"the named driver refuses", true, true, EFI_DEVICE_ERROR, EFI_NOT_FOUND},
      {"one refuses, another stops", false, true, EFI_DEVICE_ERROR, EFI_SUCCESS},
  };
  for (const sim::DisconnectRule Rule :
       {sim::DisconnectRule::Specification, sim::DisconnectRule::NotFoundUnlessOneStopped}) {
    for (const auto &Case : Cases) {
      SCOPED_TRACE(std::string(Case.Name) +
                   (Rule == sim::DisconnectRule::Specification ? ", specification" : ", OVMF"));
      sim::Platform Fresh;
      Fresh.Drivers().AnswerDisconnects(Rule);
      FakeDriver Refusing(0x10), Other(0x20), Idle(0x30);
      Refusing.TakesByDriver(ProtocolA);
      Other.TakesByDriver(ProtocolB);
      int A = 0, B = 0;
      EFI_HANDLE Controller = Fresh.Handles().Install(nullptr, ProtocolA, &A);
      Fresh.Handles().Install(Controller, ProtocolB, &B);
      const bool IdleNamed = Case.Named && !Case.SecondManages && Case.Specification == EFI_SUCCESS;
      if (!IdleNamed) ASSERT_EQ(Refusing.Start(Refusing, Controller), EFI_SUCCESS);
      if (Case.SecondManages) ASSERT_EQ(Other.Start(Other, Controller), EFI_SUCCESS);
      auto Real = Refusing.Stop;
      Refusing.Stop = [](FakeDriver &, EFI_HANDLE, UINTN, EFI_HANDLE *) { return EFI_DEVICE_ERROR; };

      const EFI_HANDLE Named = IdleNamed ? Idle.Handle : Case.Named ? Refusing.Handle : nullptr;
      EXPECT_EQ(Fresh.Disconnect(Controller, Named),
                Rule == sim::DisconnectRule::Specification ? Case.Specification : Case.Ovmf);

      Refusing.Stop = Real;
      Fresh.Drivers().AnswerDisconnects(sim::DisconnectRule::Specification);
      EXPECT_EQ(Fresh.Disconnect(Controller), EFI_SUCCESS);
    }
  }
}

}  // namespace
