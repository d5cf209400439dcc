// The driver-model dispatcher: ConnectController and DisconnectController over the
// driver bindings installed in the handle database.
#pragma once
#include <vector>

#include "Protocol/DriverBinding.h"

namespace sim {

class HandleDatabase;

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
  // What DisconnectController answers when the driver it names does not manage the
  // controller: EFI_SUCCESS by the UEFI specification; OVMF answers EFI_NOT_FOUND (no
  // driver stopped).
  void AnswerNotManagedWith(EFI_STATUS Status) { NotManaged = Status; }
  // Connects every handle recursively, as a boot manager's "connect all" does.
  EFI_STATUS ConnectAll();

  const std::vector<BindingCall> &History() const { return Calls; }
  void ClearHistory() { Calls.clear(); }

 private:
  EFI_DRIVER_BINDING_PROTOCOL *BindingOf(EFI_HANDLE Agent) const;
  HandleDatabase &Handles;
  std::vector<BindingCall> Calls;
  unsigned Depth = 0;
  EFI_STATUS NotManaged = EFI_SUCCESS;
};

}  // namespace sim
