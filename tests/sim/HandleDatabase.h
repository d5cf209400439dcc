// Handle database with the protocol and open-protocol rules of the UEFI boot services.
// Handles are opaque pointers to records owned here; a handle that loses its last
// protocol is destroyed (its address is never reused within one platform).
#pragma once
#include <utility>
#include <vector>

#include "Uefi/SystemTable.h"

namespace sim {

class BootServices;
class Dispatcher;

struct OpenRecord {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;
  bool operator==(const OpenRecord &) const = default;
};

using ProtocolPair = std::pair<const EFI_GUID *, VOID *>;

class HandleDatabase {
 public:
  explicit HandleDatabase(BootServices &Boot);
  ~HandleDatabase();
  HandleDatabase(const HandleDatabase &) = delete;
  HandleDatabase &operator=(const HandleDatabase &) = delete;
  void AttachDispatcher(Dispatcher *D) { Drivers = D; }

  // ---- Firmware services (the EFIAPI table entries call these; tests may too).
  EFI_STATUS InstallProtocolInterface(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                      EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
  EFI_STATUS ReinstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                        VOID *OldInterface, VOID *NewInterface);
  EFI_STATUS UninstallProtocolInterface(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                        VOID *Interface);
  EFI_STATUS InstallMultipleProtocolInterfaces(EFI_HANDLE *Handle,
                                               const std::vector<ProtocolPair> &Pairs);
  EFI_STATUS UninstallMultipleProtocolInterfaces(EFI_HANDLE Handle,
                                                 const std::vector<ProtocolPair> &Pairs);
  EFI_STATUS HandleProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface);
  EFI_STATUS LocateProtocol(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
  EFI_STATUS LocateHandle(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                          VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
  EFI_STATUS LocateHandleBuffer(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);
  EFI_STATUS LocateDevicePath(const EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                              EFI_HANDLE *Device);
  EFI_STATUS OpenProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface,
                          EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle, UINT32 Attributes);
  EFI_STATUS CloseProtocol(EFI_HANDLE Handle, const EFI_GUID *Protocol, EFI_HANDLE AgentHandle,
                           EFI_HANDLE ControllerHandle);
  EFI_STATUS OpenProtocolInformation(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                     EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                     UINTN *EntryCount);
  EFI_STATUS ProtocolsPerHandle(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
                                UINTN *ProtocolBufferCount);

  // ---- Test helpers (no failure injection, no call counting).
  // Installs Interface on Handle (a new handle when null) and returns the handle;
  // ADD_FAILURE when the database refuses.
  EFI_HANDLE Install(EFI_HANDLE Handle, const EFI_GUID &Protocol, VOID *Interface);
  // Removes it again; ADD_FAILURE when the database refuses.
  void Uninstall(EFI_HANDLE Handle, const EFI_GUID &Protocol, VOID *Interface);
  bool IsHandle(EFI_HANDLE Handle) const;
  bool HasProtocol(EFI_HANDLE Handle, const EFI_GUID &Protocol) const;
  VOID *Interface(EFI_HANDLE Handle, const EFI_GUID &Protocol) const;  // null if absent
  std::vector<EFI_GUID> Protocols(EFI_HANDLE Handle) const;            // install order
  std::vector<OpenRecord> Opens(EFI_HANDLE Handle, const EFI_GUID &Protocol) const;
  std::vector<EFI_HANDLE> AllHandles() const;  // creation order
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &Protocol) const;
  // Handles that Agent opened something of Controller for, BY_CHILD_CONTROLLER.
  std::vector<EFI_HANDLE> ChildrenOf(EFI_HANDLE Controller, EFI_HANDLE Agent) const;
  // Agents holding a BY_DRIVER open of any protocol on Controller, most recent first.
  std::vector<EFI_HANDLE> DriversManaging(EFI_HANDLE Controller) const;

 private:
  struct Protocol;
  struct Handle;
  Handle *Find(EFI_HANDLE H) const;
  Protocol *FindProtocol(Handle *H, const EFI_GUID &G) const;
  EFI_STATUS Install(EFI_HANDLE *H, const EFI_GUID *G, VOID *Interface, bool CheckDevicePath);
  EFI_STATUS Uninstall(EFI_HANDLE H, const EFI_GUID *G, VOID *Interface);
  void DestroyIfEmpty(Handle *H);

  BootServices &Boot;
  Dispatcher *Drivers = nullptr;
  std::vector<Handle *> Live;     // creation order
  std::vector<Handle *> Retired;  // destroyed handles, kept so addresses stay unique
  UINTN NextOpenSequence = 1;
};

}  // namespace sim
