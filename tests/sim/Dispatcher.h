// The driver-model dispatcher: ConnectController and DisconnectController over the
// driver bindings installed in the handle database.
#pragma once
#include <vector>

#include "Protocol/DriverBinding.h"

namespace sim {

class HandleDatabase;

// How DisconnectController reports a disconnect that stopped no driver. By the UEFI
// specification, a named driver that does not manage the controller is success and a
// refused Stop a device error. OVMF counts the drivers it stopped instead: none is
// EFI_NOT_FOUND, whether nobody managed the controller or every Stop refused, and one or
// more is success even when another refused.
enum class DisconnectRule { Specification, NotFoundUnlessOneStopped };

// Every Supported, Start and Stop the dispatcher made, in order.
struct BindingCall {
  enum Kind { Supported, Start, Stop } Kind;
  EFI_DRIVER_BINDING_PROTOCOL *Binding;
  EFI_HANDLE Controller;
  std::vector<EFI_HANDLE> Children;  // Stop only
  EFI_STATUS Result;
};

class Dispatcher {
 public:
  explicit Dispatcher(HandleDatabase &Handles) : Handles(Handles) {}

  // ConnectController: the bindings found on handles with the driver binding protocol
  // (or those listed in the null-terminated DriverImageHandles) are tried by Version,
  // highest first, Supported then Start, until none more starts. EFI_SUCCESS when one
  // started, EFI_NOT_FOUND when none did. Recursive connects the children afterwards.
  EFI_STATUS ConnectController(EFI_HANDLE Controller, EFI_HANDLE *DriverImageHandles,
                               EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath, bool Recursive);
  // DisconnectController: each agent (DriverImageHandle, or every agent holding a
  // BY_DRIVER open on Controller, most recent first) disconnects its children (each
  // child's own drivers first), then Stop with the children, then Stop with none.
  EFI_STATUS DisconnectController(EFI_HANDLE Controller, EFI_HANDLE DriverImageHandle,
                                  EFI_HANDLE ChildHandle);
  // The rule DisconnectController answers by (the specification's until told otherwise).
  void AnswerDisconnects(DisconnectRule R) { Rule = R; }
  // Connects every handle recursively, as a boot manager's "connect all" does.
  EFI_STATUS ConnectAll();

  const std::vector<BindingCall> &History() const { return Calls; }
  void ClearHistory() { Calls.clear(); }

 private:
  EFI_DRIVER_BINDING_PROTOCOL *BindingOf(EFI_HANDLE Agent) const;
  HandleDatabase &Handles;
  std::vector<BindingCall> Calls;
  unsigned Depth = 0;
  DisconnectRule Rule = DisconnectRule::Specification;
};

}  // namespace sim
