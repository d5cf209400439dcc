#include "HandleDatabase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "BootServices.h"
#include "Dispatcher.h"

namespace sim {

namespace {
struct OpenEntry {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;
  UINTN Sequence;  // when it was first opened, across the whole database
};
}  // namespace

struct HandleDatabase::Protocol {
  EFI_GUID Guid;
  VOID *Interface;
  std::vector<OpenEntry> Opens;
};

struct HandleDatabase::Handle {
  static constexpr UINT64 Tag = 0x4C444E41484D4953ull;  // "SIMHANDL"
  UINT64 Signature = Tag;
  std::vector<std::unique_ptr<Protocol>> Protocols;
  unsigned Held = 0;  // >0 while a multi-protocol operation must keep the handle alive
};

namespace {

constexpr UINT32 ByDriver = EFI_OPEN_PROTOCOL_BY_DRIVER;
constexpr UINT32 Exclusive = EFI_OPEN_PROTOCOL_EXCLUSIVE;

// Device-path size measured independently of the support library under test: nodes up
// to and including the end-of-entire-path node.
UINTN PathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const auto *P = reinterpret_cast<const UINT8 *>(Path);
  UINTN Size = 0;
  for (;;) {
    UINT16 Length = static_cast<UINT16>(P[Size + 2] | (P[Size + 3] << 8));
    bool End = (P[Size] & 0x7F) == END_DEVICE_PATH_TYPE && P[Size + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE;
    if (End) return Size + 4;
    if (Length < 4) return Size;  // malformed: stop here
    Size += Length;
  }
}

bool SamePath(const EFI_DEVICE_PATH_PROTOCOL *A, const EFI_DEVICE_PATH_PROTOCOL *B) {
  UINTN SizeA = PathBytes(A);
  return SizeA == PathBytes(B) && std::memcmp(A, B, SizeA) == 0;
}

}  // namespace

HandleDatabase::HandleDatabase(BootServices &B) : Boot(B) {}

HandleDatabase::~HandleDatabase() {
  for (Handle *H : Live) delete H;
  for (Handle *H : Retired) delete H;
}

HandleDatabase::Handle *HandleDatabase::Find(EFI_HANDLE H) const {
  if (H == nullptr) return nullptr;
  for (Handle *Candidate : Live)
    if (Candidate == H) return Candidate;
  return nullptr;
}

HandleDatabase::Protocol *HandleDatabase::FindProtocol(Handle *H, const EFI_GUID &G) const {
  if (H == nullptr) return nullptr;
  for (auto &P : H->Protocols)
    if (SameGuid(P->Guid, G)) return P.get();
  return nullptr;
}

void HandleDatabase::DestroyIfEmpty(Handle *H) {
  if (H->Held != 0 || !H->Protocols.empty()) return;
  // Opens elsewhere that name this handle as agent or controller stay, stale, as in
  // firmware: a driver that uninstalls a child before closing its child-controller open
  // leaves the parent's protocol held, and tests should see that.
  std::erase(Live, H);
  H->Signature = 0;
  Retired.push_back(H);
}

// ---- Install and uninstall

EFI_STATUS HandleDatabase::Install(EFI_HANDLE *H, const EFI_GUID *G, VOID *Interface,
                                   bool CheckDevicePath) {
  if (H == nullptr || G == nullptr) return EFI_INVALID_PARAMETER;
  Handle *Target = nullptr;
  if (*H != nullptr) {
    Target = Find(*H);
    if (Target == nullptr) return EFI_INVALID_PARAMETER;
    if (FindProtocol(Target, *G) != nullptr) return EFI_INVALID_PARAMETER;
  }
  if (CheckDevicePath && SameGuid(*G, gEfiDevicePathProtocolGuid) && Interface != nullptr) {
    for (Handle *Other : Live)
      if (Protocol *P = FindProtocol(Other, gEfiDevicePathProtocolGuid))
        if (P->Interface != nullptr &&
            SamePath(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(P->Interface),
                     static_cast<EFI_DEVICE_PATH_PROTOCOL *>(Interface)))
          return EFI_ALREADY_STARTED;
  }
  if (Target == nullptr) {
    Target = new Handle;
    Live.push_back(Target);
    *H = Target;
  }
  Target->Protocols.push_back(std::make_unique<Protocol>(Protocol{*G, Interface, {}}));
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::Uninstall(EFI_HANDLE HandleIn, const EFI_GUID *G, VOID *Interface) {
  Handle *H = Find(HandleIn);
  if (H == nullptr || G == nullptr) return EFI_INVALID_PARAMETER;
  Protocol *P = FindProtocol(H, *G);
  if (P == nullptr || P->Interface != Interface) return EFI_NOT_FOUND;

  // Drivers that manage the interface are asked to let go first.
  std::vector<std::pair<EFI_HANDLE, EFI_HANDLE>> Holders;  // agent, controller
  for (const OpenEntry &O : P->Opens)
    if ((O.Attributes & ByDriver) != 0) Holders.push_back({O.AgentHandle, O.ControllerHandle});
  H->Held++;
  for (auto &[Agent, Controller] : Holders)
    if (Drivers != nullptr) Drivers->DisconnectController(Controller, Agent, nullptr);
  H->Held--;
  P = FindProtocol(H, *G);  // Stop may have changed the handle
  if (P == nullptr || P->Interface != Interface) {
    DestroyIfEmpty(H);
    return EFI_NOT_FOUND;
  }
  // Opens for plain access go silently; anything else still holding it refuses.
  bool StillHeld = std::any_of(P->Opens.begin(), P->Opens.end(), [](const OpenEntry &O) {
    return (O.Attributes & (ByDriver | Exclusive | EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER)) != 0;
  });
  if (StillHeld) {
    // Put back whatever the disconnects took down: the firmware connects the handle
    // again whatever they answered (under OVMF's rule a refused Stop answers
    // EFI_NOT_FOUND, as a driver that was never there does).
    if (!Holders.empty() && Drivers != nullptr) Drivers->ConnectController(H, nullptr, nullptr, true);
    return EFI_ACCESS_DENIED;
  }
  std::erase_if(H->Protocols, [P](const std::unique_ptr<Protocol> &X) { return X.get() == P; });
  DestroyIfEmpty(H);
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                    EFI_INTERFACE_TYPE InterfaceType,
                                                    VOID *Interface) {
  EFI_STATUS Status;
  if (Boot.ShouldFail(Service::InstallProtocolInterface, &Status)) return Status;
  if (InterfaceType != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  return Install(Handle, Protocol, Interface, false);
}

EFI_STATUS HandleDatabase::UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                      VOID *Interface) {
  EFI_STATUS Status;
  if (Boot.ShouldFail(Service::UninstallProtocolInterface, &Status)) return Status;
  return Uninstall(Handle, Protocol, Interface);
}

EFI_STATUS HandleDatabase::ReinstallProtocolInterface(EFI_HANDLE HandleIn, const EFI_GUID *G,
                                                      VOID *OldInterface, VOID *NewInterface) {
  EFI_STATUS Status;
  if (Boot.ShouldFail(Service::ReinstallProtocolInterface, &Status)) return Status;
  Handle *H = Find(HandleIn);
  if (H == nullptr || G == nullptr) return EFI_INVALID_PARAMETER;
  H->Held++;
  Status = Uninstall(HandleIn, G, OldInterface);
  if (!EFI_ERROR(Status)) {
    EFI_HANDLE Same = HandleIn;
    Status = Install(&Same, G, NewInterface, false);
  }
  H->Held--;
  if (EFI_ERROR(Status)) {
    DestroyIfEmpty(H);
    return Status;
  }
  if (Drivers != nullptr) Drivers->ConnectController(HandleIn, nullptr, nullptr, true);
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::InstallMultipleProtocolInterfaces(EFI_HANDLE *HandleIo,
                                                             const std::vector<ProtocolPair> &Pairs) {
  EFI_STATUS Status;
  if (Boot.ShouldFail(Service::InstallMultipleProtocolInterfaces, &Status)) return Status;
  if (HandleIo == nullptr) return EFI_INVALID_PARAMETER;
  EFI_HANDLE Original = *HandleIo;
  if (Original != nullptr && Find(Original) == nullptr) return EFI_INVALID_PARAMETER;
  Handle *Created = nullptr;
  Status = EFI_SUCCESS;
  size_t Done = 0;
  for (; Done < Pairs.size(); ++Done) {
    Status = Install(HandleIo, Pairs[Done].first, Pairs[Done].second, true);
    if (EFI_ERROR(Status)) break;
    if (Created == nullptr && Original == nullptr) {
      Created = Find(*HandleIo);
      Created->Held++;
    }
  }
  if (EFI_ERROR(Status)) {
    // Nothing of a failed call stays installed.
    while (Done-- > 0) {
      Handle *H = Find(*HandleIo);
      if (Protocol *P = FindProtocol(H, *Pairs[Done].first))
        std::erase_if(H->Protocols, [P](const std::unique_ptr<Protocol> &X) { return X.get() == P; });
    }
    *HandleIo = Original;
  }
  if (Created != nullptr) {
    Created->Held--;
    DestroyIfEmpty(Created);
  }
  return Status;
}

EFI_STATUS HandleDatabase::UninstallMultipleProtocolInterfaces(EFI_HANDLE HandleIn,
                                                               const std::vector<ProtocolPair> &Pairs) {
  EFI_STATUS Status;
  if (Boot.ShouldFail(Service::UninstallMultipleProtocolInterfaces, &Status)) return Status;
  Handle *H = Find(HandleIn);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  H->Held++;
  size_t Done = 0;
  Status = EFI_SUCCESS;
  for (; Done < Pairs.size(); ++Done) {
    Status = Uninstall(HandleIn, Pairs[Done].first, Pairs[Done].second);
    if (EFI_ERROR(Status)) break;
  }
  if (EFI_ERROR(Status)) {
    // All or nothing: what was removed comes back.
    while (Done-- > 0) {
      EFI_HANDLE Same = HandleIn;
      Install(&Same, Pairs[Done].first, Pairs[Done].second, false);
    }
    Status = EFI_INVALID_PARAMETER;
  }
  H->Held--;
  DestroyIfEmpty(H);
  return Status;
}

// ---- Lookup

EFI_STATUS HandleDatabase::HandleProtocol(EFI_HANDLE HandleIn, const EFI_GUID *G, VOID **Interface) {
  EFI_STATUS Status;
  if (Boot.ShouldFail(Service::HandleProtocol, &Status)) return Status;
  if (G == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  Handle *H = Find(HandleIn);
  if (H == nullptr) return EFI_INVALID_PARAMETER;
  Protocol *P = FindProtocol(H, *G);
  if (P == nullptr) {
    *Interface = nullptr;
    return EFI_UNSUPPORTED;
  }
  *Interface = P->Interface;
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::LocateProtocol(const EFI_GUID *G, VOID *, VOID **Interface) {
  EFI_STATUS Status;
  if (Boot.ShouldFail(Service::LocateProtocol, &Status)) return Status;
  if (G == nullptr || Interface == nullptr) return EFI_INVALID_PARAMETER;
  for (Handle *H : Live)
    if (Protocol *P = FindProtocol(H, *G)) {
      *Interface = P->Interface;
      return EFI_SUCCESS;
    }
  *Interface = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS HandleDatabase::LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *G,
                                        VOID *, UINTN *BufferSize, EFI_HANDLE *Buffer) {
  EFI_STATUS Status;
  if (Boot.ShouldFail(Service::LocateHandle, &Status)) return Status;
  if (BufferSize == nullptr || (*BufferSize != 0 && Buffer == nullptr)) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> Found;
  if (SearchType == ::AllHandles)
    Found = AllHandles();
  else if (SearchType == ByProtocol && G != nullptr)
    Found = HandlesWith(*G);
  else
    return SearchType == ByRegisterNotify ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
  if (Found.empty()) return EFI_NOT_FOUND;
  UINTN Need = Found.size() * sizeof(EFI_HANDLE);
  if (*BufferSize < Need) {
    *BufferSize = Need;
    return EFI_BUFFER_TOO_SMALL;
  }
  *BufferSize = Need;
  std::copy(Found.begin(), Found.end(), Buffer);
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *G,
                                              VOID *, UINTN *NoHandles, EFI_HANDLE **Buffer) {
  EFI_STATUS Status;
  if (Boot.ShouldFail(Service::LocateHandleBuffer, &Status)) return Status;
  if (NoHandles == nullptr || Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *NoHandles = 0;
  *Buffer = nullptr;
  std::vector<EFI_HANDLE> Found;
  if (SearchType == ::AllHandles)
    Found = AllHandles();
  else if (SearchType == ByProtocol && G != nullptr)
    Found = HandlesWith(*G);
  else
    return SearchType == ByRegisterNotify ? EFI_UNSUPPORTED : EFI_INVALID_PARAMETER;
  if (Found.empty()) return EFI_NOT_FOUND;
  auto *Out = static_cast<EFI_HANDLE *>(Boot.AllocateFirmwarePool(Found.size() * sizeof(EFI_HANDLE)));
  if (Out == nullptr) return EFI_OUT_OF_RESOURCES;
  std::copy(Found.begin(), Found.end(), Out);
  *NoHandles = Found.size();
  *Buffer = Out;
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::LocateDevicePath(const EFI_GUID *G, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                            EFI_HANDLE *Device) {
  EFI_STATUS Status;
  if (Boot.ShouldFail(Service::LocateDevicePath, &Status)) return Status;
  if (G == nullptr || DevicePath == nullptr || *DevicePath == nullptr || Device == nullptr)
    return EFI_INVALID_PARAMETER;
  // The handle whose device path is the longest whole-node prefix of *DevicePath.
  const auto *Want = reinterpret_cast<const UINT8 *>(*DevicePath);
  UINTN WantSize = PathBytes(*DevicePath);
  Handle *Best = nullptr;
  UINTN BestSize = 0;
  for (Handle *H : Live) {
    if (FindProtocol(H, *G) == nullptr) continue;
    Protocol *PathProtocol = FindProtocol(H, gEfiDevicePathProtocolGuid);
    if (PathProtocol == nullptr || PathProtocol->Interface == nullptr) continue;
    auto *Path = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(PathProtocol->Interface);
    UINTN Prefix = PathBytes(Path) - 4;  // without its end node
    if (Prefix > WantSize - 4 || std::memcmp(Path, Want, Prefix) != 0) continue;
    if (Best == nullptr || Prefix > BestSize) {
      Best = H;
      BestSize = Prefix;
    }
  }
  if (Best == nullptr) return EFI_NOT_FOUND;
  *Device = Best;
  *DevicePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<UINT8 *>(Want) + BestSize);
  return EFI_SUCCESS;
}

// ---- Open and close

EFI_STATUS HandleDatabase::OpenProtocol(EFI_HANDLE HandleIn, const EFI_GUID *G, VOID **Interface,
                                        EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle,
                                        UINT32 Attributes) {
  EFI_STATUS Status;
  if (Boot.ShouldFail(Service::OpenProtocol, &Status)) return Status;
  if (G == nullptr) return EFI_INVALID_PARAMETER;
  const bool Test = Attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL;
  if (!Test) {
    if (Interface == nullptr) return EFI_INVALID_PARAMETER;
    *Interface = nullptr;
  }
  Handle *H = Find(HandleIn);
  if (H == nullptr) return EFI_INVALID_PARAMETER;

  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      if (Find(AgentHandle) == nullptr || Find(ControllerHandle) == nullptr ||
          HandleIn == ControllerHandle)
        return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (Find(AgentHandle) == nullptr || Find(ControllerHandle) == nullptr)
        return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (Find(AgentHandle) == nullptr) return EFI_INVALID_PARAMETER;
      break;
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }

  Protocol *P = FindProtocol(H, *G);
  if (P == nullptr) return EFI_UNSUPPORTED;

  if ((Attributes & (ByDriver | Exclusive)) != 0) {
    bool ExclusiveHeld = false, SameAgentByDriver = false;
    std::vector<std::pair<EFI_HANDLE, EFI_HANDLE>> OtherDrivers;
    for (const OpenEntry &O : P->Opens) {
      if ((O.Attributes & Exclusive) != 0) ExclusiveHeld = true;
      if ((O.Attributes & ByDriver) != 0) {
        if (O.AgentHandle == AgentHandle)
          SameAgentByDriver = SameAgentByDriver || O.Attributes == Attributes;
        else
          OtherDrivers.push_back({O.AgentHandle, O.ControllerHandle});
      }
    }
    if (SameAgentByDriver) {
      *Interface = P->Interface;
      return EFI_ALREADY_STARTED;
    }
    if (ExclusiveHeld) return EFI_ACCESS_DENIED;
    if (!OtherDrivers.empty()) {
      if (Attributes == ByDriver) return EFI_ACCESS_DENIED;
      // An exclusive open first has the other drivers stopped.
      H->Held++;
      for (auto &[Agent, Controller] : OtherDrivers)
        if (Drivers != nullptr) Drivers->DisconnectController(Controller, Agent, nullptr);
      H->Held--;
      P = FindProtocol(H, *G);
      if (P == nullptr) {
        DestroyIfEmpty(H);
        return EFI_UNSUPPORTED;
      }
      for (const OpenEntry &O : P->Opens)
        if ((O.Attributes & ByDriver) != 0) return EFI_ACCESS_DENIED;
    }
  }

  if (!Test) *Interface = P->Interface;
  if (Test) return EFI_SUCCESS;
  for (OpenEntry &O : P->Opens)
    if (O.AgentHandle == AgentHandle && O.ControllerHandle == ControllerHandle &&
        O.Attributes == Attributes) {
      ++O.OpenCount;
      return EFI_SUCCESS;
    }
  P->Opens.push_back(OpenEntry{AgentHandle, ControllerHandle, Attributes, 1, NextOpenSequence++});
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::CloseProtocol(EFI_HANDLE HandleIn, const EFI_GUID *G,
                                         EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle) {
  EFI_STATUS Status;
  if (Boot.ShouldFail(Service::CloseProtocol, &Status)) return Status;
  Handle *H = Find(HandleIn);
  if (H == nullptr || G == nullptr || Find(AgentHandle) == nullptr ||
      (ControllerHandle != nullptr && Find(ControllerHandle) == nullptr))
    return EFI_INVALID_PARAMETER;
  Protocol *P = FindProtocol(H, *G);
  if (P == nullptr) return EFI_NOT_FOUND;
  size_t Removed = std::erase_if(P->Opens, [&](const OpenEntry &O) {
    return O.AgentHandle == AgentHandle && O.ControllerHandle == ControllerHandle;
  });
  return Removed == 0 ? EFI_NOT_FOUND : EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::OpenProtocolInformation(EFI_HANDLE HandleIn, const EFI_GUID *G,
                                                   EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                                   UINTN *EntryCount) {
  EFI_STATUS Status;
  if (Boot.ShouldFail(Service::OpenProtocolInformation, &Status)) return Status;
  if (G == nullptr || EntryBuffer == nullptr || EntryCount == nullptr) return EFI_INVALID_PARAMETER;
  Protocol *P = FindProtocol(Find(HandleIn), *G);
  if (P == nullptr) return EFI_NOT_FOUND;
  UINTN Count = P->Opens.size();
  auto *Out = static_cast<EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *>(
      Boot.AllocateFirmwarePool((Count == 0 ? 1 : Count) * sizeof(EFI_OPEN_PROTOCOL_INFORMATION_ENTRY)));
  if (Out == nullptr) return EFI_OUT_OF_RESOURCES;
  for (UINTN I = 0; I < Count; ++I) {
    const OpenEntry &O = P->Opens[I];
    Out[I] = {O.AgentHandle, O.ControllerHandle, O.Attributes, O.OpenCount};
  }
  *EntryBuffer = Out;
  *EntryCount = Count;
  return EFI_SUCCESS;
}

EFI_STATUS HandleDatabase::ProtocolsPerHandle(EFI_HANDLE HandleIn, EFI_GUID ***ProtocolBuffer,
                                              UINTN *ProtocolBufferCount) {
  EFI_STATUS Status;
  if (Boot.ShouldFail(Service::ProtocolsPerHandle, &Status)) return Status;
  Handle *H = Find(HandleIn);
  if (H == nullptr || ProtocolBuffer == nullptr || ProtocolBufferCount == nullptr)
    return EFI_INVALID_PARAMETER;
  UINTN Count = H->Protocols.size();
  auto **Out = static_cast<EFI_GUID **>(Boot.AllocateFirmwarePool(Count * sizeof(EFI_GUID *)));
  if (Out == nullptr) return EFI_OUT_OF_RESOURCES;
  for (UINTN I = 0; I < Count; ++I) Out[I] = &H->Protocols[I]->Guid;
  *ProtocolBuffer = Out;
  *ProtocolBufferCount = Count;
  return EFI_SUCCESS;
}

// ---- Test helpers

EFI_HANDLE HandleDatabase::Install(EFI_HANDLE HandleIn, const EFI_GUID &G, VOID *Interface) {
  EFI_HANDLE H = HandleIn;
  EFI_STATUS Status = Install(&H, &G, Interface, false);
  if (EFI_ERROR(Status)) {
    ADD_FAILURE() << "installing a protocol failed: status 0x" << std::hex << Status;
    return nullptr;
  }
  return H;
}

void HandleDatabase::Uninstall(EFI_HANDLE H, const EFI_GUID &G, VOID *Interface) {
  EFI_STATUS Status = Uninstall(H, &G, Interface);
  if (EFI_ERROR(Status))
    ADD_FAILURE() << "uninstalling a protocol failed: status 0x" << std::hex << Status;
}

bool HandleDatabase::IsHandle(EFI_HANDLE H) const { return Find(H) != nullptr; }

bool HandleDatabase::HasProtocol(EFI_HANDLE H, const EFI_GUID &G) const {
  return FindProtocol(Find(H), G) != nullptr;
}

VOID *HandleDatabase::Interface(EFI_HANDLE H, const EFI_GUID &G) const {
  Protocol *P = FindProtocol(Find(H), G);
  return P == nullptr ? nullptr : P->Interface;
}

std::vector<EFI_GUID> HandleDatabase::Protocols(EFI_HANDLE HandleIn) const {
  std::vector<EFI_GUID> Out;
  if (Handle *H = Find(HandleIn))
    for (auto &P : H->Protocols) Out.push_back(P->Guid);
  return Out;
}

std::vector<OpenRecord> HandleDatabase::Opens(EFI_HANDLE H, const EFI_GUID &G) const {
  std::vector<OpenRecord> Out;
  if (Protocol *P = FindProtocol(Find(H), G))
    for (const OpenEntry &O : P->Opens)
      Out.push_back({O.AgentHandle, O.ControllerHandle, O.Attributes, O.OpenCount});
  return Out;
}

std::vector<EFI_HANDLE> HandleDatabase::AllHandles() const {
  return std::vector<EFI_HANDLE>(Live.begin(), Live.end());
}

std::vector<EFI_HANDLE> HandleDatabase::HandlesWith(const EFI_GUID &G) const {
  std::vector<EFI_HANDLE> Out;
  for (Handle *H : Live)
    if (FindProtocol(H, G) != nullptr) Out.push_back(H);
  return Out;
}

std::vector<EFI_HANDLE> HandleDatabase::ChildrenOf(EFI_HANDLE Controller, EFI_HANDLE Agent) const {
  std::vector<EFI_HANDLE> Out;
  Handle *H = Find(Controller);
  if (H == nullptr) return Out;
  for (auto &P : H->Protocols)
    for (const OpenEntry &O : P->Opens)
      if ((O.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0 &&
          (Agent == nullptr || O.AgentHandle == Agent) &&
          std::find(Out.begin(), Out.end(), O.ControllerHandle) == Out.end())
        Out.push_back(O.ControllerHandle);
  return Out;
}

std::vector<EFI_HANDLE> HandleDatabase::DriversManaging(EFI_HANDLE Controller) const {
  // Opens are appended in time order per protocol; across protocols, order by a stable
  // walk and then reverse so the most recently attached driver comes first.
  std::vector<std::pair<UINTN, EFI_HANDLE>> Found;
  Handle *H = Find(Controller);
  if (H == nullptr) return {};
  for (auto &P : H->Protocols)
    for (const OpenEntry &O : P->Opens)
      if ((O.Attributes & ByDriver) != 0 && O.ControllerHandle == Controller) {
        bool Seen = false;
        for (auto &F : Found) Seen = Seen || F.second == O.AgentHandle;
        if (!Seen) Found.push_back({O.Sequence, O.AgentHandle});
      }
  std::sort(Found.begin(), Found.end(), [](auto &L, auto &R) { return L.first > R.first; });
  std::vector<EFI_HANDLE> Out;
  for (auto &F : Found) Out.push_back(F.second);
  return Out;
}

}  // namespace sim
