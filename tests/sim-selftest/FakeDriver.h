// A driver binding whose Supported, Start and Stop are test lambdas, installed on a
// handle of its own like a real driver's, for exercising the handle database and the
// dispatcher through the firmware tables.
#pragma once
#include <functional>
#include <map>

#include "Platform.h"

namespace simtest {

// Protocols only the self tests use.
inline constexpr EFI_GUID ProtocolA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
inline constexpr EFI_GUID ProtocolB = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
inline constexpr EFI_GUID ProtocolC = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 10}};

class FakeDriver {
 public:
  using Check = std::function<EFI_STATUS(FakeDriver &, EFI_HANDLE Controller)>;
  using StopFn = std::function<EFI_STATUS(FakeDriver &, EFI_HANDLE Controller, UINTN Count,
                                          EFI_HANDLE *Children)>;

  explicit FakeDriver(UINT32 Version) {
    Binding.Supported = SupportedEntry;
    Binding.Start = StartEntry;
    Binding.Stop = StopEntry;
    Binding.Version = Version;
    Drivers()[&Binding] = this;
    Handle = sim::Platform::Current().Handles().Install(nullptr, gEfiDriverBindingProtocolGuid,
                                                       &Binding);
    Binding.ImageHandle = Handle;
    Binding.DriverBindingHandle = Handle;
  }
  ~FakeDriver() { Drivers().erase(&Binding); }
  FakeDriver(const FakeDriver &) = delete;
  FakeDriver &operator=(const FakeDriver &) = delete;

  EFI_BOOT_SERVICES *Bs() { return sim::Platform::Current().BootServicesTable(); }

  // The usual shape of a driver: Supported and Start open a protocol BY_DRIVER.
  void TakesByDriver(const EFI_GUID &Protocol) {
    Guid = Protocol;
    Supported = [](FakeDriver &D, EFI_HANDLE C) {
      VOID *I;
      EFI_STATUS S = D.Bs()->OpenProtocol(C, &D.Guid, &I, D.Handle, C, EFI_OPEN_PROTOCOL_BY_DRIVER);
      if (EFI_ERROR(S)) return S;
      D.Bs()->CloseProtocol(C, &D.Guid, D.Handle, C);
      return EFI_SUCCESS;
    };
    Start = [](FakeDriver &D, EFI_HANDLE C) {
      VOID *I;
      return D.Bs()->OpenProtocol(C, &D.Guid, &I, D.Handle, C, EFI_OPEN_PROTOCOL_BY_DRIVER);
    };
    Stop = [](FakeDriver &D, EFI_HANDLE C, UINTN, EFI_HANDLE *) {
      return D.Bs()->CloseProtocol(C, &D.Guid, D.Handle, C);
    };
  }

  EFI_DRIVER_BINDING_PROTOCOL Binding{};
  EFI_HANDLE Handle = nullptr;
  EFI_GUID Guid{};
  Check Supported = [](FakeDriver &, EFI_HANDLE) { return EFI_UNSUPPORTED; };
  Check Start = [](FakeDriver &, EFI_HANDLE) { return EFI_SUCCESS; };
  StopFn Stop = [](FakeDriver &, EFI_HANDLE, UINTN, EFI_HANDLE *) { return EFI_SUCCESS; };

 private:
  static std::map<EFI_DRIVER_BINDING_PROTOCOL *, FakeDriver *> &Drivers() {
    static std::map<EFI_DRIVER_BINDING_PROTOCOL *, FakeDriver *> Map;
    return Map;
  }
  static FakeDriver &Of(EFI_DRIVER_BINDING_PROTOCOL *This) { return *Drivers().at(This); }
  static EFI_STATUS EFIAPI SupportedEntry(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE C,
                                          EFI_DEVICE_PATH_PROTOCOL *) {
    return Of(This).Supported(Of(This), C);
  }
  static EFI_STATUS EFIAPI StartEntry(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE C,
                                      EFI_DEVICE_PATH_PROTOCOL *) {
    return Of(This).Start(Of(This), C);
  }
  static EFI_STATUS EFIAPI StopEntry(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE C, UINTN N,
                                     EFI_HANDLE *Children) {
    return Of(This).Stop(Of(This), C, N, Children);
  }
};

}  // namespace simtest
