/*
 * Models the UEFI runtime services for tests. A VariableStore answers GetVariable from variables
 * the test sets, removes or forces to a status, and logs every call. RuntimeServices builds an
 * EFI_RUNTIME_SERVICES table whose GetVariable reaches that store and whose other members fail the
 * test. The table's function pointers carry no context, so each live table claims one of eight
 * global slots, and that slot's own entry function looks the store up there at call time.
 */
#include "RuntimeServices.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <utility>

namespace sim {
namespace {

constexpr unsigned MaxTables = 8;
// The store bound to each slot; null marks a free slot. Entry functions read it on every call, so
// rebinding a slot redirects its table.
VariableStore *Slots[MaxTables];

// A null name gives an empty string, matching the convention GetVariableCall documents.
std::u16string NameOf(const CHAR16 *Name) {
  std::u16string S;
  if (Name != nullptr)
    for (const CHAR16 *P = Name; *P != 0; ++P) S.push_back(*P);
  return S;
}

// GetVariable carries no context: each table slot gets its own entry function.
template <unsigned Slot>
EFI_STATUS EFIAPI GetVariableEntry(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                                   UINTN *DataSize, VOID *Data) {
  if (Slots[Slot] == nullptr) {
    ADD_FAILURE() << "GetVariable through a runtime-services table that no longer exists";
    return EFI_DEVICE_ERROR;
  }
  return Slots[Slot]->GetVariable(Name, Guid, Attributes, DataSize, Data);
}

// Builds, at compile time, an array of eight function pointers, GetVariableEntry<0> through <7>,
// so the table in slot N gets an address bound to Slots[N].
template <unsigned... I>
constexpr auto MakeEntries(std::integer_sequence<unsigned, I...>) {
  using Entry = decltype(&GetVariableEntry<0>);
  return std::array<Entry, sizeof...(I)>{&GetVariableEntry<I>...};
}
constexpr auto GetVariableEntries = MakeEntries(std::make_integer_sequence<unsigned, MaxTables>{});

// Each unmodelled stub records a non-fatal test failure and then still returns EFI_UNSUPPORTED
// (ResetSystem returns nothing), so the driver's error path runs on.
void Unmodelled(const char *Name) {
  ADD_FAILURE() << "runtime service " << Name << " is not modelled";
}

EFI_STATUS EFIAPI GetTimeStub(EFI_TIME *, EFI_TIME_CAPABILITIES *) {
  Unmodelled("GetTime");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SetTimeStub(EFI_TIME *) {
  Unmodelled("SetTime");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetWakeupTimeStub(BOOLEAN *, BOOLEAN *, EFI_TIME *) {
  Unmodelled("GetWakeupTime");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SetWakeupTimeStub(BOOLEAN, EFI_TIME *) {
  Unmodelled("SetWakeupTime");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SetVirtualAddressMapStub(UINTN, UINTN, UINT32, EFI_MEMORY_DESCRIPTOR *) {
  Unmodelled("SetVirtualAddressMap");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ConvertPointerStub(UINTN, VOID **) {
  Unmodelled("ConvertPointer");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetNextVariableNameStub(UINTN *, CHAR16 *, EFI_GUID *) {
  Unmodelled("GetNextVariableName");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI SetVariableStub(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, VOID *) {
  Unmodelled("SetVariable");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI GetNextHighMonotonicCountStub(UINT32 *) {
  Unmodelled("GetNextHighMonotonicCount");
  return EFI_UNSUPPORTED;
}
VOID EFIAPI ResetSystemStub(UINT32, EFI_STATUS, UINTN, VOID *) { Unmodelled("ResetSystem"); }
EFI_STATUS EFIAPI UpdateCapsuleStub(VOID **, UINTN, EFI_PHYSICAL_ADDRESS) {
  Unmodelled("UpdateCapsule");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI QueryCapsuleCapabilitiesStub(VOID **, UINTN, UINT64 *, UINT32 *) {
  Unmodelled("QueryCapsuleCapabilities");
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI QueryVariableInfoStub(UINT32, UINT64 *, UINT64 *, UINT64 *) {
  Unmodelled("QueryVariableInfo");
  return EFI_UNSUPPORTED;
}

}  // namespace

VariableStore::Variable *VariableStore::Find(const std::u16string &Name, const EFI_GUID &Guid) {
  for (Variable &V : Variables)
    if (V.Name == Name && SameGuid(V.Guid, Guid)) return &V;
  return nullptr;
}

// Overwrites an existing entry in place, which keeps any forced status; setting a removed variable
// makes it present again.
void VariableStore::Set(const std::u16string &Name, const EFI_GUID &Guid, std::vector<UINT8> Data,
                        UINT32 Attributes) {
  Variable *V = Find(Name, Guid);
  if (V == nullptr) {
    Variables.push_back({Name, Guid, {}, 0, false, false, EFI_SUCCESS});
    V = &Variables.back();
  }
  V->Data = std::move(Data);
  V->Attributes = Attributes;
  V->Present = true;
}

// The entry is kept, so a forced status on it still applies; only GetVariable's presence check
// treats it as missing.
void VariableStore::Remove(const std::u16string &Name, const EFI_GUID &Guid) {
  if (Variable *V = Find(Name, Guid)) V->Present = false;
}

// An unknown variable gets an absent entry, so a status can be forced on a name the test never
// set.
void VariableStore::ForceStatus(const std::u16string &Name, const EFI_GUID &Guid,
                                EFI_STATUS Status) {
  Variable *V = Find(Name, Guid);
  if (V == nullptr) {
    Variables.push_back({Name, Guid, {}, 0, false, false, EFI_SUCCESS});
    V = &Variables.back();
  }
  V->Forced = true;
  V->ForcedStatus = Status;
}

void VariableStore::ClearForcedStatus(const std::u16string &Name, const EFI_GUID &Guid) {
  if (Variable *V = Find(Name, Guid)) V->Forced = false;
}

// Checks run in this order: missing pointers, forced status, absence, size, data. For a 10-byte
// variable and *DataSize 4, *DataSize becomes 10 and EFI_BUFFER_TOO_SMALL is returned, while the
// log keeps 4 as the size passed in.
EFI_STATUS VariableStore::GetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                                      UINTN *DataSize, VOID *Data) {
  GetVariableCall Call{NameOf(Name), Guid != nullptr ? *Guid : EFI_GUID{},
                       DataSize != nullptr ? *DataSize : 0, EFI_SUCCESS};
  // Every return goes through here, so each call is appended to History with its final status,
  // whatever the outcome.
  auto Answer = [&](EFI_STATUS Status) {
    Call.Result = Status;
    History.push_back(Call);
    return Status;
  };
  if (Name == nullptr || Guid == nullptr || DataSize == nullptr) return Answer(EFI_INVALID_PARAMETER);
  Variable *V = Find(Call.Name, *Guid);
  // A forced status wins even over absence and leaves every output untouched.
  if (V != nullptr && V->Forced) return Answer(V->ForcedStatus);
  if (V == nullptr || !V->Present) return Answer(EFI_NOT_FOUND);
  if (*DataSize < V->Data.size()) {
    *DataSize = V->Data.size();
    return Answer(EFI_BUFFER_TOO_SMALL);
  }
  // An empty variable needs no buffer: a null Data still succeeds and sets *DataSize to 0.
  if (Data == nullptr && !V->Data.empty()) return Answer(EFI_INVALID_PARAMETER);
  if (!V->Data.empty()) std::memcpy(Data, V->Data.data(), V->Data.size());
  *DataSize = V->Data.size();
  if (Attributes != nullptr) *Attributes = V->Attributes;
  return Answer(EFI_SUCCESS);
}

// Takes the lowest free slot. With all eight taken it records a failure and shares slot 0,
// rebinding that slot to this store.
RuntimeServices::RuntimeServices(VariableStore &Store) : Services{}, Variables(Store), Slot(MaxTables) {
  for (unsigned I = 0; I < MaxTables; ++I)
    if (Slots[I] == nullptr) {
      Slot = I;
      break;
    }
  if (Slot == MaxTables) {
    ADD_FAILURE() << "more than " << MaxTables << " runtime-services tables at once";
    Slot = 0;
  }
  Slots[Slot] = &Store;
  Services.Hdr.Signature = 0x56524553544E5552ull;  // "RUNTSERV"
  Services.Hdr.Revision = (2u << 16) | 70u;
  Services.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  Services.GetTime = GetTimeStub;
  Services.SetTime = SetTimeStub;
  Services.GetWakeupTime = GetWakeupTimeStub;
  Services.SetWakeupTime = SetWakeupTimeStub;
  Services.SetVirtualAddressMap = SetVirtualAddressMapStub;
  Services.ConvertPointer = ConvertPointerStub;
  Services.GetVariable = GetVariableEntries[Slot];
  Services.GetNextVariableName = GetNextVariableNameStub;
  Services.SetVariable = SetVariableStub;
  Services.GetNextHighMonotonicCount = GetNextHighMonotonicCountStub;
  Services.ResetSystem = ResetSystemStub;
  Services.UpdateCapsule = UpdateCapsuleStub;
  Services.QueryCapsuleCapabilities = QueryCapsuleCapabilitiesStub;
  Services.QueryVariableInfo = QueryVariableInfoStub;
}

// Clears the slot only while it still names this store, so a table that took over the same slot
// keeps its binding.
RuntimeServices::~RuntimeServices() {
  if (Slots[Slot] == &Variables) Slots[Slot] = nullptr;
}

}  // namespace sim
