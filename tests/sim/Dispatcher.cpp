#include "Dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "HandleDatabase.h"

namespace sim {
namespace {

// Nested connects and disconnects follow the handle tree; a deeper nesting than any
// real device tree means a loop in the model or the driver.
constexpr unsigned MaxDepth = 32;

struct DepthGuard {
  explicit DepthGuard(unsigned &D) : Depth(D) { ++Depth; }
  ~DepthGuard() { --Depth; }
  unsigned &Depth;
};

}  // namespace

EFI_DRIVER_BINDING_PROTOCOL *Dispatcher::BindingOf(EFI_HANDLE Agent) const {
  return static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(
      Handles.Interface(Agent, gEfiDriverBindingProtocolGuid));
}

EFI_STATUS Dispatcher::ConnectController(EFI_HANDLE Controller, EFI_HANDLE *DriverImageHandles,
                                         EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
                                         bool Recursive) {
  if (!Handles.IsHandle(Controller)) return EFI_INVALID_PARAMETER;
  DepthGuard Guard(Depth);
  if (Depth > MaxDepth) {
    ADD_FAILURE() << "ConnectController nested too deeply";
    return EFI_DEVICE_ERROR;
  }

  // Candidates: the listed drivers first, in their order; then every other binding by
  // Version, highest first (ties in installation order).
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *> Listed, Others;
  if (DriverImageHandles != nullptr)
    for (EFI_HANDLE *H = DriverImageHandles; *H != nullptr; ++H)
      for (EFI_HANDLE BindingHandle : Handles.HandlesWith(gEfiDriverBindingProtocolGuid)) {
        auto *B = BindingOf(BindingHandle);
        if ((B->ImageHandle == *H || BindingHandle == *H) &&
            std::find(Listed.begin(), Listed.end(), B) == Listed.end())
          Listed.push_back(B);
      }
  for (EFI_HANDLE BindingHandle : Handles.HandlesWith(gEfiDriverBindingProtocolGuid)) {
    auto *B = BindingOf(BindingHandle);
    if (std::find(Listed.begin(), Listed.end(), B) == Listed.end()) Others.push_back(B);
  }
  std::stable_sort(Others.begin(), Others.end(),
                   [](auto *L, auto *R) { return L->Version > R->Version; });
  std::vector<EFI_DRIVER_BINDING_PROTOCOL *> Candidates = Listed;
  Candidates.insert(Candidates.end(), Others.begin(), Others.end());

  // A driver that says yes is started and leaves the list; after each successful Start
  // the list is offered again from the top, since the started driver may have made the
  // controller acceptable to one that refused before.
  bool AnyStarted = false;
  for (bool Started = true; Started;) {
    Started = false;
    for (size_t I = 0; I < Candidates.size();) {
      EFI_DRIVER_BINDING_PROTOCOL *B = Candidates[I];
      size_t At = Calls.size();
      Calls.push_back({BindingCall::Supported, B, Controller, {}, EFI_SUCCESS});
      EFI_STATUS Status = B->Supported(B, Controller, RemainingDevicePath);
      Calls[At].Result = Status;
      if (EFI_ERROR(Status)) {
        ++I;
        continue;
      }
      Candidates.erase(Candidates.begin() + static_cast<std::ptrdiff_t>(I));
      At = Calls.size();
      Calls.push_back({BindingCall::Start, B, Controller, {}, EFI_SUCCESS});
      Status = B->Start(B, Controller, RemainingDevicePath);
      Calls[At].Result = Status;
      if (!EFI_ERROR(Status)) {
        Started = AnyStarted = true;
        break;
      }
      if (!Handles.IsHandle(Controller)) break;
    }
    if (!Handles.IsHandle(Controller)) break;
  }

  if (Recursive && Handles.IsHandle(Controller))
    for (EFI_HANDLE Child : Handles.ChildrenOf(Controller, nullptr))
      if (Handles.IsHandle(Child)) ConnectController(Child, nullptr, nullptr, true);
  return AnyStarted ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS Dispatcher::DisconnectController(EFI_HANDLE Controller, EFI_HANDLE DriverImageHandle,
                                            EFI_HANDLE ChildHandle) {
  if (!Handles.IsHandle(Controller)) return EFI_INVALID_PARAMETER;
  if (DriverImageHandle != nullptr && !Handles.IsHandle(DriverImageHandle))
    return EFI_INVALID_PARAMETER;
  if (ChildHandle != nullptr && !Handles.IsHandle(ChildHandle)) return EFI_INVALID_PARAMETER;
  DepthGuard Guard(Depth);
  if (Depth > MaxDepth) {
    ADD_FAILURE() << "DisconnectController nested too deeply";
    return EFI_DEVICE_ERROR;
  }

  const bool CountsStops = Rule == DisconnectRule::NotFoundUnlessOneStopped;
  std::vector<EFI_HANDLE> Agents = Handles.DriversManaging(Controller);
  if (DriverImageHandle != nullptr) {
    if (std::find(Agents.begin(), Agents.end(), DriverImageHandle) == Agents.end())
      return CountsStops ? EFI_NOT_FOUND : EFI_SUCCESS;  // that driver does not manage it
    Agents = {DriverImageHandle};
  }

  EFI_STATUS Result = EFI_SUCCESS;
  UINTN DriversStopped = 0;
  for (EFI_HANDLE Agent : Agents) {
    if (!Handles.IsHandle(Controller)) break;
    std::vector<EFI_HANDLE> Managing = Handles.DriversManaging(Controller);
    if (std::find(Managing.begin(), Managing.end(), Agent) == Managing.end()) continue;
    EFI_DRIVER_BINDING_PROTOCOL *B = BindingOf(Agent);
    if (B == nullptr) {
      ADD_FAILURE() << "an agent holding a protocol BY_DRIVER has no driver binding";
      Result = EFI_DEVICE_ERROR;
      continue;
    }

    std::vector<EFI_HANDLE> Children = Handles.ChildrenOf(Controller, Agent);
    if (ChildHandle != nullptr) {
      if (std::find(Children.begin(), Children.end(), ChildHandle) == Children.end()) continue;
      Children = {ChildHandle};
    }
    // The drivers on each child go first, so a child is torn down before its parent.
    bool ChildrenStopped = true;
    for (EFI_HANDLE Child : Children)
      if (Handles.IsHandle(Child) && EFI_ERROR(DisconnectController(Child, nullptr, nullptr)) &&
          !Handles.DriversManaging(Child).empty())
        ChildrenStopped = false;
    if (!Children.empty() && ChildrenStopped) {
      size_t At = Calls.size();
      Calls.push_back({BindingCall::Stop, B, Controller, Children, EFI_SUCCESS});
      EFI_STATUS Status = B->Stop(B, Controller, Children.size(), Children.data());
      Calls[At].Result = Status;
      if (EFI_ERROR(Status)) ChildrenStopped = false;
      // A driver asked to stop one child of several has done what was asked.
      if (!EFI_ERROR(Status) && ChildHandle != nullptr) ++DriversStopped;
    }
    if (!ChildrenStopped) {
      Result = EFI_DEVICE_ERROR;
      continue;
    }
    // The driver itself stops once no child of it is left.
    if (!Handles.IsHandle(Controller) || !Handles.ChildrenOf(Controller, Agent).empty()) continue;
    size_t At = Calls.size();
    Calls.push_back({BindingCall::Stop, B, Controller, {}, EFI_SUCCESS});
    EFI_STATUS Status = B->Stop(B, Controller, 0, nullptr);
    Calls[At].Result = Status;
    if (EFI_ERROR(Status))
      Result = EFI_DEVICE_ERROR;
    else
      ++DriversStopped;
  }
  if (CountsStops) return DriversStopped > 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
  return Result;
}

EFI_STATUS Dispatcher::ConnectAll() {
  for (EFI_HANDLE H : Handles.AllHandles())
    if (Handles.IsHandle(H)) ConnectController(H, nullptr, nullptr, true);
  return EFI_SUCCESS;
}

}  // namespace sim
