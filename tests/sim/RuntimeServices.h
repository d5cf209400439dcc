// Runtime services: GetVariable over a variable store that tests fill. Several
// independent EFI_RUNTIME_SERVICES tables can exist at once (e.g. the boot-time table and
// an SMM-capable one), each bound to its own store.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "Uefi/SystemTable.h"

namespace sim {

struct GetVariableCall {
  std::u16string Name;  // empty when the name pointer was null
  EFI_GUID Guid;        // zero when the GUID pointer was null
  UINTN DataSizeIn;     // 0 when the size pointer was null
  EFI_STATUS Result;
};

class VariableStore {
 public:
  void Set(const std::u16string &Name, const EFI_GUID &Guid, std::vector<UINT8> Data,
           UINT32 Attributes = 0x7);  // NV | BS | RT
  void Remove(const std::u16string &Name, const EFI_GUID &Guid);
  // Every GetVariable of that variable returns Status (without touching the outputs).
  void ForceStatus(const std::u16string &Name, const EFI_GUID &Guid, EFI_STATUS Status);
  void ClearForcedStatus(const std::u16string &Name, const EFI_GUID &Guid);

  EFI_STATUS GetVariable(const CHAR16 *Name, const EFI_GUID *Guid, UINT32 *Attributes,
                         UINTN *DataSize, VOID *Data);
  const std::vector<GetVariableCall> &Calls() const { return History; }
  UINTN CallCount() const { return History.size(); }
  void ClearCalls() { History.clear(); }

 private:
  struct Variable {
    std::u16string Name;
    EFI_GUID Guid;
    std::vector<UINT8> Data;
    UINT32 Attributes;
    bool Present;
    bool Forced;
    EFI_STATUS ForcedStatus;
  };
  Variable *Find(const std::u16string &Name, const EFI_GUID &Guid);
  std::vector<Variable> Variables;
  std::vector<GetVariableCall> History;
};

// One EFI_RUNTIME_SERVICES table bound to a store. Members other than GetVariable are
// test failures returning EFI_UNSUPPORTED. At most 8 tables exist at a time.
class RuntimeServices {
 public:
  explicit RuntimeServices(VariableStore &Store);
  ~RuntimeServices();
  RuntimeServices(const RuntimeServices &) = delete;
  RuntimeServices &operator=(const RuntimeServices &) = delete;
  EFI_RUNTIME_SERVICES *Table() { return &Services; }
  VariableStore &Store() { return Variables; }

 private:
  EFI_RUNTIME_SERVICES Services;
  VariableStore &Variables;
  unsigned Slot;
};

}  // namespace sim
