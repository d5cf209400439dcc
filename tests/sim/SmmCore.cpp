/*
 * Implements the SMM core model: the SMM Base protocol entry points, a device-path byte walker,
 * loading the image into SMRAM, callback registration and SMI dispatch. Each protocol call arrives
 * at a static entry that recovers the SmmCore from This and forwards to a member. Register runs
 * the image entry point, and TriggerSmi runs the callbacks, through AsSmmCopy. AsSmmCopy swaps the
 * loaded copy's globals into the shared ServiceGlobals record and marks the core as inside SMM
 * while the code runs. Register calls and callback registrations are logged whatever their
 * outcome.
 */
#include "SmmCore.h"

#include <cstring>

namespace sim {

namespace {

constexpr UINT64 SmstSignature = 0x54534D53;  // "SMST"
constexpr UINTN PathWalkLimit = 4096;

}  // namespace

// Reads each node's length as a little-endian word from bytes 2 and 3 and copies the whole node.
// The walk stops after the first end-of-entire-path node, ignoring the high bit of the type byte.
// A lone 4-byte end node yields 4 bytes. A length below 4 could not advance the walk, so it ends
// it.
std::vector<UINT8> DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  std::vector<UINT8> Bytes;
  if (Path == nullptr) return Bytes;
  const auto *At = reinterpret_cast<const UINT8 *>(Path);
  for (;;) {
    const UINTN Length = At[2] | (At[3] << 8);
    if (Length < 4 || Bytes.size() + Length > PathWalkLimit) {
      ADD_FAILURE() << "device path: broken node at byte " << Bytes.size();
      return Bytes;
    }
    Bytes.insert(Bytes.end(), At, At + Length);
    if ((At[0] & 0x7F) == 0x7F && At[1] == 0xFF) return Bytes;
    At += Length;
  }
}

// Runtime is bound to Variables, which the class declares earlier, so the store exists before the
// table takes its slot. The protocol members are listed by position, in the protocol struct's
// field order.
SmmCore::SmmCore(Platform &P, EFI_IMAGE_ENTRY_POINT ImageEntry, ServiceGlobals *G)
    : Sim(P), Entry(ImageEntry), Globals(G), Runtime(Variables) {
  Instance.Protocol = {RegisterEntry,   UnRegisterEntry,      CommunicateEntry,
                       RegisterCallbackEntry, InSmmEntry,     SmmAllocatePoolEntry,
                       SmmFreePoolEntry, GetSmstLocationEntry};
  Instance.Core = this;
  std::memset(&SystemTable, 0, sizeof(SystemTable));
  SystemTable.Hdr.Signature = SmstSignature;
  SystemTable.Hdr.HeaderSize = sizeof(SystemTable);
  SystemTable.NumberOfCpus = 1;
}

// Uninstalls only while the handle is still valid, because the handle database may already have
// dropped it.
SmmCore::~SmmCore() {
  if (ProtocolHandle != nullptr && Sim.Handles().IsHandle(ProtocolHandle))
    Sim.Handles().Uninstall(ProtocolHandle, gEfiSmmBaseProtocolGuid, &Instance.Protocol);
}

void SmmCore::Install() {
  ProtocolHandle = Sim.Handles().Install(nullptr, gEfiSmmBaseProtocolGuid, &Instance.Protocol);
}

// The system table points into this vector, so every change to ConfigurationTable must go through
// here to re-point it; an empty table gives a null pointer.
void SmmCore::SetConfigurationTable(std::vector<EFI_CONFIGURATION_TABLE> Entries) {
  ConfigurationTable = std::move(Entries);
  SystemTable.NumberOfTableEntries = ConfigurationTable.size();
  SystemTable.SmmConfigurationTable =
      ConfigurationTable.empty() ? nullptr : ConfigurationTable.data();
}

EFI_CONFIGURATION_TABLE SmmCore::RuntimeServicesEntry() {
  return {gEfiSmmRuntimeServicesTableGuid, Runtime.Table()};
}

// Saves the outside globals and the SMM flag, runs Body with the copy's globals, stores what Body
// left as the copy's globals, then restores the outside ones. Restoring WasInSmm rather than false
// keeps a nested use inside SMM.
template <typename F>
void SmmCore::AsSmmCopy(F Body) {
  const ServiceGlobals Outside = *Globals;
  const bool WasInSmm = InSmmNow;
  *Globals = CopyGlobals;
  InSmmNow = true;
  Body();
  CopyGlobals = *Globals;
  *Globals = Outside;
  InSmmNow = WasInSmm;
}

SmmCore &SmmCore::From(EFI_SMM_BASE_PROTOCOL *This) {
  auto *I = reinterpret_cast<ProtocolInstance *>(This);
  // Protocol is the first member, so the pointer Protocol() hands out is also the address of its
  // ProtocolInstance; the back-pointer check then rejects any other This.
  static_assert(offsetof(ProtocolInstance, Protocol) == 0);
  if (This == nullptr || I->Core == nullptr || &I->Core->Instance != I) {
    ADD_FAILURE() << "SMM Base: called with an unknown This";
    // From must return a reference, so an unknown This has no status to report and ends the test
    // process.
    std::abort();
  }
  return *I->Core;
}

EFI_STATUS SmmCore::Register(EFI_DEVICE_PATH_PROTOCOL *FilePath, VOID *SourceBuffer,
                             UINTN SourceSize, EFI_HANDLE *ImageHandle,
                             BOOLEAN LegacyIA32Binary) {
  // The record is built before any check, so every call is logged, rejected or not.
  // PathWasLivePool records whether the path was still a pool block at the time of the call.
  RegisterCall Call{DevicePathBytes(FilePath),
                    FilePath != nullptr && Sim.Boot().FindPool(FilePath) != nullptr,
                    SourceBuffer,
                    SourceSize,
                    ImageHandle != nullptr,
                    LegacyIA32Binary,
                    EFI_SUCCESS};
  auto Finish = [&](EFI_STATUS Status) {
    Call.Result = Status;
    RegisterLog.push_back(std::move(Call));
    return Status;
  };
  if (ImageHandle == nullptr || (FilePath == nullptr && SourceBuffer == nullptr))
    return Finish(EFI_INVALID_PARAMETER);
  if (RegisterFailure) return Finish(*RegisterFailure);
  // Only native x64 images are loaded here; the image comes from its file.
  if (LegacyIA32Binary) return Finish(EFI_UNSUPPORTED);
  if (SourceBuffer != nullptr || FilePath == nullptr) return Finish(EFI_UNSUPPORTED);
  if (ImageFile.empty() || Call.FilePath != ImageFile) return Finish(EFI_NOT_FOUND);
  if (CopyHandle != nullptr) {
    ADD_FAILURE() << "SMM Base: the image is loaded into SMRAM a second time";
    return Finish(EFI_ALREADY_STARTED);
  }

  // CopyHandle is set before the entry point runs, so a RegisterCallback made from inside the
  // entry accepts it. CopyFilePath owns the bytes that the loaded image's FilePath points into.
  CopyHandle = Sim.CreateImageHandle();
  CopyFilePath = Call.FilePath;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = Sim.LoadedImage(CopyHandle);
  Loaded->DeviceHandle = nullptr;
  Loaded->FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(CopyFilePath.data());
  // A freshly loaded image starts with its globals zeroed.
  CopyGlobals = {};
  EFI_STATUS EntryStatus = EFI_SUCCESS;
  AsSmmCopy([&] { EntryStatus = Entry(CopyHandle, Sim.SystemTable()); });
  CopyEntryStatus = EntryStatus;
  *ImageHandle = CopyHandle;
  // The handle is returned even when the entry point fails; in that case the entry's error becomes
  // Register's result.
  return Finish(EFI_ERROR(EntryStatus) ? EntryStatus : EFI_SUCCESS);
}

EFI_STATUS SmmCore::RegisterCallback(EFI_HANDLE SmmImageHandle,
                                     EFI_SMM_CALLBACK_ENTRY_POINT Callback, BOOLEAN MakeLast,
                                     BOOLEAN FloatingPointSave) {
  // PortTraceLength lets a test split the port trace at the moment of registration. Failed
  // registrations are logged too, but TriggerSmi skips them.
  CallbackRegistration R{SmmImageHandle,  Callback, MakeLast,
                         FloatingPointSave, Sim.Ports().Trace().size(), EFI_SUCCESS};
  if (CallbackFailure) {
    R.Result = *CallbackFailure;
  } else if (!InSmmNow) {
    R.Result = EFI_UNSUPPORTED;
  } else if (Callback == nullptr || SmmImageHandle == nullptr || SmmImageHandle != CopyHandle) {
    // Only an image loaded into SMRAM may hook SMIs.
    R.Result = EFI_INVALID_PARAMETER;
  }
  CallbackLog.push_back(R);
  return R.Result;
}

// Each entry into SMM makes two passes in registration order: first the callbacks without
// MakeLast, then those with it. Each callback runs separately as the loaded copy, with a null
// context and buffer. If the condition always holds, the loop stops after 8 entries and records a
// test failure.
std::vector<EFI_STATUS> SmmCore::TriggerSmi() {
  std::vector<EFI_STATUS> Results;
  for (UINTN Entry = 1;; ++Entry) {
    ++EntryCount;
    for (int Last = 0; Last < 2; ++Last) {
      for (const CallbackRegistration &R : CallbackLog) {
        if (EFI_ERROR(R.Result) || (R.MakeLast != 0) != (Last != 0)) continue;
        AsSmmCopy([&] { Results.push_back(R.Callback(R.SmmImageHandle, nullptr, nullptr)); });
      }
    }
    if (!SmiCondition || !SmiCondition()) return Results;
    if (Entry == SmiStormLimit) {
      ADD_FAILURE() << "SMI storm: the SMI condition still holds after " << Entry
                    << " entries into SMM for one SMI";
      return Results;
    }
  }
}

EFI_STATUS EFIAPI SmmCore::RegisterEntry(EFI_SMM_BASE_PROTOCOL *This,
                                         EFI_DEVICE_PATH_PROTOCOL *FilePath, VOID *SourceBuffer,
                                         UINTN SourceSize, EFI_HANDLE *ImageHandle,
                                         BOOLEAN LegacyIA32Binary) {
  return From(This).Register(FilePath, SourceBuffer, SourceSize, ImageHandle, LegacyIA32Binary);
}

// Even an unmodelled entry calls From, so a foreign This aborts before any failure is reported.
EFI_STATUS EFIAPI SmmCore::UnRegisterEntry(EFI_SMM_BASE_PROTOCOL *This, EFI_HANDLE) {
  From(This);
  ADD_FAILURE() << "SMM Base: UnRegister is not modelled";
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SmmCore::CommunicateEntry(EFI_SMM_BASE_PROTOCOL *This, EFI_HANDLE, VOID *,
                                            UINTN *) {
  From(This);
  ADD_FAILURE() << "SMM Base: Communicate is not modelled";
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SmmCore::RegisterCallbackEntry(EFI_SMM_BASE_PROTOCOL *This,
                                                 EFI_HANDLE SmmImageHandle,
                                                 EFI_SMM_CALLBACK_ENTRY_POINT CallbackAddress,
                                                 BOOLEAN MakeLast, BOOLEAN FloatingPointSave) {
  return From(This).RegisterCallback(SmmImageHandle, CallbackAddress, MakeLast,
                                     FloatingPointSave);
}

// Counts every call, even one with a null InSmm; the flag is written before a forced InSmmStatus
// is returned.
EFI_STATUS EFIAPI SmmCore::InSmmEntry(EFI_SMM_BASE_PROTOCOL *This, BOOLEAN *InSmm) {
  SmmCore &Core = From(This);
  ++Core.InSmmCount;
  if (InSmm == nullptr) return EFI_INVALID_PARAMETER;
  *InSmm = Core.InSmmNow ? TRUE : FALSE;
  return Core.InSmmStatus;
}

EFI_STATUS EFIAPI SmmCore::SmmAllocatePoolEntry(EFI_SMM_BASE_PROTOCOL *This, EFI_MEMORY_TYPE,
                                                UINTN, VOID **) {
  From(This);
  ADD_FAILURE() << "SMM Base: SmmAllocatePool is not modelled";
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SmmCore::SmmFreePoolEntry(EFI_SMM_BASE_PROTOCOL *This, VOID *) {
  From(This);
  ADD_FAILURE() << "SMM Base: SmmFreePool is not modelled";
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SmmCore::GetSmstLocationEntry(EFI_SMM_BASE_PROTOCOL *This,
                                                EFI_SMM_SYSTEM_TABLE **Smst) {
  // Checks run in this order: null output, forced failure, outside SMM. A forced status is
  // therefore reported even from outside SMM.
  SmmCore &Core = From(This);
  ++Core.SmstCount;
  if (Smst == nullptr) return EFI_INVALID_PARAMETER;
  if (Core.SmstFailure) return *Core.SmstFailure;
  if (!Core.InSmmNow) return EFI_UNSUPPORTED;
  *Smst = &Core.SystemTable;
  return EFI_SUCCESS;
}

}  // namespace sim
