/*
 * Builds the simulated firmware's system and boot-services tables and routes each table entry to
 * the current platform's models. A file-scope pointer tracks the current platform: the constructor
 * makes a new platform current and remembers the one before, and the destructor hands back to it.
 * Every entry looks up its model through Platform::Current at call time, since firmware calls
 * carry no context. Most implemented entries forward straight to the handle database,
 * boot-services model or dispatcher, and ConnectController and DisconnectController first consult
 * the boot model's failure injection. Entries without a model record a test failure and return
 * EFI_UNSUPPORTED.
 */
#include "Platform.h"

#include <cstdlib>
#include <cstring>

namespace sim {
namespace {

// The platform the table entries act on; the constructor sets it and the destructor restores the
// previous one when this platform is still current, so nested platforms stack.
Platform *CurrentPlatform = nullptr;

// These accessors look the platform up on every call instead of caching it, so an entry always
// works on whichever platform is current; with none alive, Current fails the test and aborts.
BootServices &Boot() { return Platform::Current().Boot(); }
HandleDatabase &Db() { return Platform::Current().Handles(); }
Dispatcher &Drivers() { return Platform::Current().Drivers(); }

// ---- Entries of the boot-services table (Microsoft calling convention).

EFI_TPL EFIAPI RaiseTplEntry(EFI_TPL NewTpl) { return Boot().RaiseTPL(NewTpl); }
VOID EFIAPI RestoreTplEntry(EFI_TPL OldTpl) { Boot().RestoreTPL(OldTpl); }
EFI_STATUS EFIAPI AllocatePagesEntry(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                     UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory) {
  return Boot().AllocatePages(Type, MemoryType, Pages, Memory);
}
EFI_STATUS EFIAPI FreePagesEntry(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages) {
  return Boot().FreePages(Memory, Pages);
}
EFI_STATUS EFIAPI AllocatePoolEntry(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer) {
  return Boot().AllocatePool(PoolType, Size, Buffer);
}
EFI_STATUS EFIAPI FreePoolEntry(VOID *Buffer) { return Boot().FreePool(Buffer); }
EFI_STATUS EFIAPI InstallProtocolInterfaceEntry(EFI_HANDLE *Handle, const EFI_GUID *Protocol,
                                                EFI_INTERFACE_TYPE InterfaceType, VOID *Interface) {
  return Db().InstallProtocolInterface(Handle, Protocol, InterfaceType, Interface);
}
EFI_STATUS EFIAPI ReinstallProtocolInterfaceEntry(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                  VOID *OldInterface, VOID *NewInterface) {
  return Db().ReinstallProtocolInterface(Handle, Protocol, OldInterface, NewInterface);
}
EFI_STATUS EFIAPI UninstallProtocolInterfaceEntry(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                                  VOID *Interface) {
  return Db().UninstallProtocolInterface(Handle, Protocol, Interface);
}
EFI_STATUS EFIAPI HandleProtocolEntry(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface) {
  return Db().HandleProtocol(Handle, Protocol, Interface);
}
EFI_STATUS EFIAPI LocateHandleEntry(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                    VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer) {
  return Db().LocateHandle(SearchType, Protocol, SearchKey, BufferSize, Buffer);
}
EFI_STATUS EFIAPI LocateDevicePathEntry(const EFI_GUID *Protocol,
                                        EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Device) {
  return Db().LocateDevicePath(Protocol, DevicePath, Device);
}
EFI_STATUS EFIAPI ConnectControllerEntry(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                         EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
                                         BOOLEAN Recursive) {
  EFI_STATUS Status;
  // An injected failure returns before the dispatcher sees the call, so no driver is asked about
  // the controller.
  if (Boot().ShouldFail(Service::ConnectController, &Status)) return Status;
  // BOOLEAN counts any nonzero value as true; comparing with 0 turns it into bool.
  return Drivers().ConnectController(ControllerHandle, DriverImageHandle, RemainingDevicePath,
                                     Recursive != 0);
}
EFI_STATUS EFIAPI DisconnectControllerEntry(EFI_HANDLE ControllerHandle,
                                            EFI_HANDLE DriverImageHandle, EFI_HANDLE ChildHandle) {
  EFI_STATUS Status;
  // As for ConnectController, an injected failure returns before the dispatcher is reached.
  if (Boot().ShouldFail(Service::DisconnectController, &Status)) return Status;
  return Drivers().DisconnectController(ControllerHandle, DriverImageHandle, ChildHandle);
}
EFI_STATUS EFIAPI OpenProtocolEntry(EFI_HANDLE Handle, const EFI_GUID *Protocol, VOID **Interface,
                                    EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle,
                                    UINT32 Attributes) {
  return Db().OpenProtocol(Handle, Protocol, Interface, AgentHandle, ControllerHandle, Attributes);
}
EFI_STATUS EFIAPI CloseProtocolEntry(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                     EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle) {
  return Db().CloseProtocol(Handle, Protocol, AgentHandle, ControllerHandle);
}
EFI_STATUS EFIAPI OpenProtocolInformationEntry(EFI_HANDLE Handle, const EFI_GUID *Protocol,
                                               EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                               UINTN *EntryCount) {
  return Db().OpenProtocolInformation(Handle, Protocol, EntryBuffer, EntryCount);
}
EFI_STATUS EFIAPI ProtocolsPerHandleEntry(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
                                          UINTN *ProtocolBufferCount) {
  return Db().ProtocolsPerHandle(Handle, ProtocolBuffer, ProtocolBufferCount);
}
EFI_STATUS EFIAPI LocateHandleBufferEntry(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID *Protocol,
                                          VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer) {
  return Db().LocateHandleBuffer(SearchType, Protocol, SearchKey, NoHandles, Buffer);
}
// UnloadImage of an image that has started: the image's own Unload decides, and on
// success the firmware frees the image and takes its loaded-image protocol away. An
// image without Unload cannot be unloaded. A driver binding of the image that is still
// installed would point into freed code.
EFI_STATUS EFIAPI UnloadImageEntry(EFI_HANDLE ImageHandle) {
  Platform &P = Platform::Current();
  EFI_LOADED_IMAGE_PROTOCOL *Image = P.LoadedImage(ImageHandle);
  // A handle that yields no loaded-image protocol is not taken as an image.
  if (Image == nullptr) return EFI_INVALID_PARAMETER;
  if (Image->Unload == nullptr) return EFI_UNSUPPORTED;
  // A failing Unload leaves the image and its protocol in place and its status goes back to the
  // caller.
  EFI_STATUS Status = Image->Unload(ImageHandle);
  if (EFI_ERROR(Status)) return Status;
  // Checked only after Unload succeeded, since an image that refused to unload may keep its
  // bindings; a leftover binding records a test failure but the unload still completes.
  for (EFI_HANDLE H : Db().HandlesWith(gEfiDriverBindingProtocolGuid))
    if (static_cast<EFI_DRIVER_BINDING_PROTOCOL *>(Db().Interface(H, gEfiDriverBindingProtocolGuid))
            ->ImageHandle == ImageHandle)
      ADD_FAILURE() << "an unloaded image left a driver binding installed";
  // Only the protocol's registration on the handle goes here; the structure itself is not freed by
  // this entry.
  Db().Uninstall(ImageHandle, gEfiLoadedImageProtocolGuid, Image);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI LocateProtocolEntry(const EFI_GUID *Protocol, VOID *Registration, VOID **Interface) {
  return Db().LocateProtocol(Protocol, Registration, Interface);
}

// The variable argument list is (GUID pointer, interface) pairs ended by a null GUID
// pointer, passed the Microsoft way.
std::vector<ProtocolPair> ReadPairs(__builtin_ms_va_list &Args) {
  std::vector<ProtocolPair> Pairs;
  // Each pair is two variadic arguments; the null GUID pointer ends the list and has no interface
  // after it.
  for (;;) {
    auto *Guid = __builtin_va_arg(Args, const EFI_GUID *);
    if (Guid == nullptr) break;
    auto *Interface = __builtin_va_arg(Args, VOID *);
    Pairs.push_back({Guid, Interface});
    // Guard against a missing terminator: once a 65th pair has been read, reading stops with a
    // test failure instead of walking further through the caller's arguments, and the 65 pairs are
    // still returned.
    if (Pairs.size() > 64) {
      ADD_FAILURE() << "protocol list not terminated by a null GUID pointer";
      break;
    }
  }
  return Pairs;
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfacesEntry(EFI_HANDLE *Handle, ...) {
  // EFIAPI functions use the Microsoft ABI, whose variadic arguments a host va_list cannot read on
  // other ABIs; the ms_va builtins match it.
  __builtin_ms_va_list Args;
  __builtin_ms_va_start(Args, Handle);
  std::vector<ProtocolPair> Pairs = ReadPairs(Args);
  // All pairs are copied out before va_end, so the handle database works on a plain vector.
  __builtin_ms_va_end(Args);
  return Db().InstallMultipleProtocolInterfaces(Handle, Pairs);
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfacesEntry(EFI_HANDLE Handle, ...) {
  __builtin_ms_va_list Args;
  __builtin_ms_va_start(Args, Handle);
  std::vector<ProtocolPair> Pairs = ReadPairs(Args);
  __builtin_ms_va_end(Args);
  return Db().UninstallMultipleProtocolInterfaces(Handle, Pairs);
}

VOID EFIAPI CopyMemEntry(VOID *Destination, const VOID *Source, UINTN Length) {
  Boot().CopyMem(Destination, Source, Length);
}
VOID EFIAPI SetMemEntry(VOID *Buffer, UINTN Size, UINT8 Value) { Boot().SetMem(Buffer, Size, Value); }

// ---- Entries no model implements: a test failure and EFI_UNSUPPORTED.

EFI_STATUS Unmodelled(const char *Name) {
  // The call is logged and failed through RecordUnmodelled, and EFI_UNSUPPORTED lets the code
  // under test take its error path instead of the test crashing.
  Platform::Current().RecordUnmodelled(Name);
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetMemoryMapStub(UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *) {
  return Unmodelled("GetMemoryMap");
}
EFI_STATUS EFIAPI CreateEventStub(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID *, EFI_EVENT *) {
  return Unmodelled("CreateEvent");
}
EFI_STATUS EFIAPI SetTimerStub(EFI_EVENT, UINT32, UINT64) { return Unmodelled("SetTimer"); }
EFI_STATUS EFIAPI WaitForEventStub(UINTN, EFI_EVENT *, UINTN *) { return Unmodelled("WaitForEvent"); }
EFI_STATUS EFIAPI SignalEventStub(EFI_EVENT) { return Unmodelled("SignalEvent"); }
EFI_STATUS EFIAPI CloseEventStub(EFI_EVENT) { return Unmodelled("CloseEvent"); }
EFI_STATUS EFIAPI CheckEventStub(EFI_EVENT) { return Unmodelled("CheckEvent"); }
EFI_STATUS EFIAPI RegisterProtocolNotifyStub(const EFI_GUID *, EFI_EVENT, VOID **) {
  return Unmodelled("RegisterProtocolNotify");
}
EFI_STATUS EFIAPI InstallConfigurationTableStub(const EFI_GUID *, VOID *) {
  return Unmodelled("InstallConfigurationTable");
}
EFI_STATUS EFIAPI LoadImageStub(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN,
                                EFI_HANDLE *) {
  return Unmodelled("LoadImage");
}
EFI_STATUS EFIAPI StartImageStub(EFI_HANDLE, UINTN *, CHAR16 **) { return Unmodelled("StartImage"); }
EFI_STATUS EFIAPI ExitStub(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *) { return Unmodelled("Exit"); }
EFI_STATUS EFIAPI ExitBootServicesStub(EFI_HANDLE, UINTN) { return Unmodelled("ExitBootServices"); }
EFI_STATUS EFIAPI GetNextMonotonicCountStub(UINT64 *) { return Unmodelled("GetNextMonotonicCount"); }
EFI_STATUS EFIAPI StallStub(UINTN) { return Unmodelled("Stall"); }
EFI_STATUS EFIAPI SetWatchdogTimerStub(UINTN, UINT64, UINTN, CHAR16 *) {
  return Unmodelled("SetWatchdogTimer");
}
EFI_STATUS EFIAPI CalculateCrc32Stub(VOID *, UINTN, UINT32 *) { return Unmodelled("CalculateCrc32"); }
EFI_STATUS EFIAPI CreateEventExStub(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const VOID *, const EFI_GUID *,
                                    EFI_EVENT *) {
  return Unmodelled("CreateEventEx");
}

// A writable array, because the system table's FirmwareVendor is a non-const CHAR16 pointer.
CHAR16 FirmwareVendorName[] = u"Simulated platform";

}  // namespace

// Members are built in declaration order, so BootModel exists before HandleModel takes it and
// HandleModel before the dispatcher; BootTable{} and System{} zero every field the constructor
// leaves unset.
Platform::Platform()
    : Previous(CurrentPlatform),
      HandleModel(BootModel),
      DispatcherModel(HandleModel),
      Runtime(VariableModel),
      BootTable{},
      System{} {
  // The dispatcher is built from the handle database, so the link back from the database can only
  // be made once both exist.
  HandleModel.AttachDispatcher(&DispatcherModel);
  // Made current only after every model is built, since table entries reach the models through
  // Current.
  CurrentPlatform = this;

  // Low memory starts with leftovers, never zeros. A platform nested in another (a
  // test of the simulator itself) leaves the outer one's low memory alone.
  LowMemory::EnsureMapped();
  // Only the outermost platform fills low memory, and the fill covers the arena on both sides of
  // [VgaWindowStart, VgaWindowEnd) while leaving that window itself untouched.
  if (Previous == nullptr) {
  std::memset(reinterpret_cast<void *>(LowMemory::ArenaStart), BootServices::GarbageByte,
              LowMemory::VgaWindowStart - LowMemory::ArenaStart);
  std::memset(reinterpret_cast<void *>(LowMemory::VgaWindowEnd), BootServices::GarbageByte,
              LowMemory::ArenaEnd - LowMemory::VgaWindowEnd);
  }

  // Every service pointer is set explicitly; services with no model point at functions that record
  // the call as unmodelled.
  EFI_BOOT_SERVICES &B = BootTable;
  B.Hdr.Signature = 0x56524553544F4F42ull;  // "BOOTSERV"
  // Revision packs the major number into the upper 16 bits and the minor into the lower, here 2
  // and 70.
  B.Hdr.Revision = (2u << 16) | 70u;
  B.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  B.RaiseTPL = RaiseTplEntry;
  B.RestoreTPL = RestoreTplEntry;
  B.AllocatePages = AllocatePagesEntry;
  B.FreePages = FreePagesEntry;
  B.GetMemoryMap = GetMemoryMapStub;
  B.AllocatePool = AllocatePoolEntry;
  B.FreePool = FreePoolEntry;
  B.CreateEvent = CreateEventStub;
  B.SetTimer = SetTimerStub;
  B.WaitForEvent = WaitForEventStub;
  B.SignalEvent = SignalEventStub;
  B.CloseEvent = CloseEventStub;
  B.CheckEvent = CheckEventStub;
  B.InstallProtocolInterface = InstallProtocolInterfaceEntry;
  B.ReinstallProtocolInterface = ReinstallProtocolInterfaceEntry;
  B.UninstallProtocolInterface = UninstallProtocolInterfaceEntry;
  B.HandleProtocol = HandleProtocolEntry;
  // Reserved has no service behind it and stays null.
  B.Reserved = nullptr;
  B.RegisterProtocolNotify = RegisterProtocolNotifyStub;
  B.LocateHandle = LocateHandleEntry;
  B.LocateDevicePath = LocateDevicePathEntry;
  B.InstallConfigurationTable = InstallConfigurationTableStub;
  B.LoadImage = LoadImageStub;
  B.StartImage = StartImageStub;
  B.Exit = ExitStub;
  B.UnloadImage = UnloadImageEntry;
  B.ExitBootServices = ExitBootServicesStub;
  B.GetNextMonotonicCount = GetNextMonotonicCountStub;
  B.Stall = StallStub;
  B.SetWatchdogTimer = SetWatchdogTimerStub;
  B.ConnectController = ConnectControllerEntry;
  B.DisconnectController = DisconnectControllerEntry;
  B.OpenProtocol = OpenProtocolEntry;
  B.CloseProtocol = CloseProtocolEntry;
  B.OpenProtocolInformation = OpenProtocolInformationEntry;
  B.ProtocolsPerHandle = ProtocolsPerHandleEntry;
  B.LocateHandleBuffer = LocateHandleBufferEntry;
  B.LocateProtocol = LocateProtocolEntry;
  B.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfacesEntry;
  B.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfacesEntry;
  B.CalculateCrc32 = CalculateCrc32Stub;
  B.CopyMem = CopyMemEntry;
  B.SetMem = SetMemEntry;
  B.CreateEventEx = CreateEventExStub;

  System.Hdr.Signature = 0x5453595320494249ull;  // "IBI SYST"
  System.Hdr.Revision = (2u << 16) | 70u;
  System.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  System.FirmwareVendor = FirmwareVendorName;
  System.FirmwareRevision = 0x00010000;
  // The runtime table comes from the runtime model, which was built over VariableModel.
  System.RuntimeServices = Runtime.Table();
  System.BootServices = &BootTable;
}

Platform::~Platform() {
  // Only the current platform hands back to its predecessor; otherwise the pointer is left as it
  // is.
  if (CurrentPlatform == this) CurrentPlatform = Previous;
}

Platform &Platform::Current() {
  // A firmware call with no platform has no model to act on, so the test is failed and the process
  // stops instead of returning an invented status.
  if (CurrentPlatform == nullptr) {
    ADD_FAILURE() << "a firmware service was called with no sim::Platform alive";
    std::abort();
  }
  return *CurrentPlatform;
}

// For callers that must cope with no platform instead of aborting.
Platform *Platform::CurrentOrNull() { return CurrentPlatform; }

EFI_HANDLE Platform::CreateImageHandle() {
  // Heap-allocated and owned through Images, so the protocol keeps its address when the vector
  // grows while the handle database holds the raw pointer.
  auto Image = std::make_unique<EFI_LOADED_IMAGE_PROTOCOL>();
  *Image = {};
  Image->Revision = 0x1000;
  Image->SystemTable = &System;
  Image->ImageCodeType = EfiBootServicesCode;
  Image->ImageDataType = EfiBootServicesData;
  // A null handle pointer asks the database for a new handle, which is what this function returns.
  EFI_HANDLE Handle = HandleModel.Install(nullptr, gEfiLoadedImageProtocolGuid, Image.get());
  Images.push_back(std::move(Image));
  return Handle;
}

EFI_LOADED_IMAGE_PROTOCOL *Platform::LoadedImage(EFI_HANDLE ImageHandle) {
  return static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(
      HandleModel.Interface(ImageHandle, gEfiLoadedImageProtocolGuid));
}

void Platform::RecordUnmodelled(const char *Name) {
  // Kept both in the list that Unmodelled() returns and as a test failure, so an unexpected call
  // is never silent.
  UnmodelledCalls.push_back({Name});
  ADD_FAILURE() << "boot service " << Name << " is not modelled by the simulator";
}

}  // namespace sim
