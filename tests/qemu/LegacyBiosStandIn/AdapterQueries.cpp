// The display controllers, LegacyVideo's bindings and image, and who holds the
// controller, as the firmware's records say (test-only; AdapterQueries.h).
#include "AdapterQueries.h"

#include "Support.h"

namespace {

// Compared against the driver name LegacyVideo's component name gives in "eng"; the match must be
// exact.
constexpr char16_t DriverName[] = u"BIOS[INT10] Video Driver";
constexpr UINT8 DisplayControllerClass = 0x03;

// Walks both strings while they agree and A has not ended, then checks that both stopped on the
// same character. A prefix therefore does not match: "BIOS" against the driver name stops at A's
// terminator facing B's '[', so the result is false.
bool SameText(const CHAR16 *A, const char16_t *B) {
  while (*A != 0 && *A == *B) {
    ++A;
    ++B;
  }
  return *A == *B;
}

// Whether the handle carries a component name that gives LegacyVideo's driver name.
bool NamedLegacyVideo(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Handle) {
  EFI_COMPONENT_NAME_PROTOCOL *Name = nullptr;
  const CHAR16 *Text = nullptr;
  // The && chain stops at the first failure, so GetDriverName is called only once HandleProtocol
  // has filled Name. SameText runs only on a non-null Text.
  return !EFI_ERROR(BootServices->HandleProtocol(Handle, &gEfiComponentNameProtocolGuid,
                                                 reinterpret_cast<VOID **>(&Name))) &&
         !EFI_ERROR(Name->GetDriverName(Name, "eng", &Text)) && Text != nullptr &&
         SameText(Text, DriverName);
}

}  // namespace

// ---- display controllers --------------------------------------------------------------

void FindDisplayControllers(EFI_BOOT_SERVICES *BootServices, DisplayControllers *Found) {
  // Count is cleared first so that, when LocateHandleBuffer fails, the caller sees an empty list
  // rather than stale entries.
  Found->Count = 0;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, nullptr,
                                                 &Count, &Handles)))
    return;
  // Only the first Max (4) display controllers in handle order are kept; any after them are
  // ignored.
  for (UINTN I = 0; I < Count && Found->Count < DisplayControllers::Max; ++I) {
    EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
    UINT32 ClassDword = 0;
    // Config offset 0x08 holds the revision ID in its low byte and the class code above it, so the
    // top byte is the base class. For example, 0x03000000 gives base class 0x03 and is kept.
    if (EFI_ERROR(BootServices->HandleProtocol(Handles[I], &gEfiPciIoProtocolGuid,
                                               reinterpret_cast<VOID **>(&PciIo))) ||
        EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, 0x08, 1, &ClassDword)) ||
        (ClassDword >> 24) != DisplayControllerClass)
      continue;
    Found->Handles[Found->Count] = Handles[I];
    Found->PciIo[Found->Count] = PciIo;
    ++Found->Count;
  }
  BootServices->FreePool(Handles);
}

// Picks the first display controller in handle order. A caller that needs the others must use
// FindDisplayControllers.
EFI_HANDLE FindDisplayController(EFI_BOOT_SERVICES *BootServices, EFI_PCI_IO_PROTOCOL **PciIoOut) {
  DisplayControllers Found;
  FindDisplayControllers(BootServices, &Found);
  if (Found.Count == 0) return nullptr;
  if (PciIoOut != nullptr) *PciIoOut = Found.PciIo[0];
  return Found.Handles[0];
}

// ---- LegacyVideo ----------------------------------------------------------------------

EFI_HANDLE FindVideoDriver(EFI_BOOT_SERVICES *BootServices) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(ByProtocol, &gEfiComponentNameProtocolGuid,
                                                 nullptr, &Count, &Handles)))
    return nullptr;
  EFI_HANDLE Found = nullptr;
  // Stops at the first handle whose name matches. When several copies are loaded, only the first
  // is returned; LegacyVideoCopies counts them all.
  for (UINTN I = 0; I < Count && Found == nullptr; ++I)
    if (NamedLegacyVideo(BootServices, Handles[I])) Found = Handles[I];
  BootServices->FreePool(Handles);
  return Found;
}

// The image is read from the ImageHandle field of the binding protocol found on the named handle.
EFI_HANDLE LegacyVideoImage(EFI_BOOT_SERVICES *BootServices) {
  EFI_HANDLE Driver = FindVideoDriver(BootServices);
  EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
  if (Driver == nullptr ||
      EFI_ERROR(BootServices->HandleProtocol(Driver, &gEfiDriverBindingProtocolGuid,
                                             reinterpret_cast<VOID **>(&Binding))))
    return nullptr;
  return Binding->ImageHandle;
}

UINTN LegacyVideoCopies(EFI_BOOT_SERVICES *BootServices) {
  UINTN Count = 0, Copies = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(BootServices->LocateHandleBuffer(ByProtocol, &gEfiComponentNameProtocolGuid,
                                                 nullptr, &Count, &Handles)))
    return 0;
  for (UINTN I = 0; I < Count; ++I)
    if (NamedLegacyVideo(BootServices, Handles[I])) ++Copies;
  BootServices->FreePool(Handles);
  return Copies;
}

// Found is zeroed first, so every early false leaves Image null and BindingCount 0.
bool FindLegacyVideo(EFI_BOOT_SERVICES *BootServices, LegacyVideo *Found) {
  *Found = {};
  const EFI_HANDLE Driver = FindVideoDriver(BootServices);
  EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
  if (Driver == nullptr ||
      EFI_ERROR(BootServices->HandleProtocol(Driver, &gEfiDriverBindingProtocolGuid,
                                             reinterpret_cast<VOID **>(&Binding))))
    return false;
  Found->Image = Binding->ImageHandle;
  // Bindings[0] is always the named video binding; the loop below adds the image's other bindings
  // after it.
  Found->Bindings[Found->BindingCount++] = Driver;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  // If this lookup fails, the result is false even though Image and Bindings[0] are already
  // filled.
  if (EFI_ERROR(BootServices->LocateHandleBuffer(ByProtocol, &gEfiDriverBindingProtocolGuid,
                                                 nullptr, &Count, &Handles)))
    return false;
  for (UINTN I = 0; I < Count; ++I) {
    // Skips the video binding so it is not listed twice, and stops adding once MaxBindings entries
    // are held. Only bindings whose ImageHandle equals the video binding's image are taken.
    if (Handles[I] == Driver || Found->BindingCount >= LegacyVideo::MaxBindings ||
        EFI_ERROR(BootServices->HandleProtocol(Handles[I], &gEfiDriverBindingProtocolGuid,
                                               reinterpret_cast<VOID **>(&Binding))) ||
        Binding->ImageHandle != Found->Image)
      continue;
    Found->Bindings[Found->BindingCount++] = Handles[I];
  }
  BootServices->FreePool(Handles);
  return true;
}

// An open record's agent can be the image or any binding handle, so both kinds are checked.
bool IsLegacyVideoAgent(const LegacyVideo &Video, EFI_HANDLE Agent) {
  if (Agent == Video.Image) return true;
  for (UINTN I = 0; I < Video.BindingCount; ++I)
    if (Agent == Video.Bindings[I]) return true;
  return false;
}

// ---- who holds the controller ---------------------------------------------------------

bool HasProtocol(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Handle, const EFI_GUID &Protocol) {
  VOID *Interface = nullptr;
  return !EFI_ERROR(BootServices->HandleProtocol(Handle, &Protocol, &Interface));
}

bool OpensPciIo(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Controller, EFI_HANDLE Agent,
                EFI_HANDLE For, UINT32 Attributes) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  // A null Agent returns false without a query. OpenProtocolInformation allocates Entries, which
  // is freed below.
  if (Agent == nullptr || EFI_ERROR(BootServices->OpenProtocolInformation(
                              Controller, &gEfiPciIoProtocolGuid, &Entries, &Count)))
    return false;
  bool Found = false;
  // Any one entry with the same agent and controller handle that carries at least one of the
  // requested attribute bits is enough.
  for (UINTN I = 0; I < Count; ++I)
    if (Entries[I].AgentHandle == Agent && Entries[I].ControllerHandle == For &&
        (Entries[I].Attributes & Attributes) != 0)
      Found = true;
  BootServices->FreePool(Entries);
  return Found;
}

bool ManagedByLegacyVideo(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Controller, EFI_HANDLE Driver) {
  // For equals Controller, so only an open made for the controller itself counts, not one made for
  // a child.
  return OpensPciIo(BootServices, Controller, Driver, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
}

bool LegacyVideoChild(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Controller, EFI_HANDLE Driver,
                      EFI_HANDLE Child) {
  // Both conditions must hold: a child-controller open alone is not enough when another driver now
  // manages the controller.
  return ManagedByLegacyVideo(BootServices, Controller, Driver) &&
         OpensPciIo(BootServices, Controller, Driver, Child, EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
}

// ---- device paths ---------------------------------------------------------------------

const EFI_DEVICE_PATH_PROTOCOL *NextNode(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  // Advances by the node's own length field, so a node with a wrong length misplaces every node
  // after it.
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(
      reinterpret_cast<const UINT8 *>(Node) + DevicePathNodeLength(Node));
}

bool IsEnd(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  // Only the end-of-entire-path node ends a path here; an end-of-instance node is compared like
  // any other node.
  return Node->Type == END_DEVICE_PATH_TYPE && Node->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE;
}

bool StartsWith(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *Prefix) {
  // Compares whole nodes byte by byte, headers included. A Prefix that is only an End node matches
  // any Path, and a Path longer than Prefix still matches.
  while (!IsEnd(Prefix)) {
    const UINT16 Length = DevicePathNodeLength(Prefix);
    // False when Path ends before Prefix does, or when the two nodes differ in length.
    if (IsEnd(Path) || DevicePathNodeLength(Path) != Length) return false;
    const auto *A = reinterpret_cast<const UINT8 *>(Path);
    const auto *B = reinterpret_cast<const UINT8 *>(Prefix);
    for (UINT16 I = 0; I < Length; ++I)
      if (A[I] != B[I]) return false;
    Path = NextNode(Path);
    Prefix = NextNode(Prefix);
  }
  return true;
}
