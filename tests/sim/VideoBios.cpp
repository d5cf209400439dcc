#include "VideoBios.h"

namespace sim {

namespace {
bool IsVbeFunction(UINT16 Function) { return (Function >> 8) == 0x4F; }
}  // namespace

void VideoBios::SetHandler(UINT16 Function, Handler H) {
  if (IsVbeFunction(Function) || Function > 0xFF)
    ByAx[Function] = std::move(H);
  else
    ByAh[static_cast<UINT8>(Function)] = std::move(H);
}

void VideoBios::SetAxHandler(UINT16 Ax, Handler H) { ByAx[Ax] = std::move(H); }

void VideoBios::ClearHandler(UINT16 Function) {
  if (IsVbeFunction(Function) || Function > 0xFF)
    ByAx.erase(Function);
  else
    ByAh.erase(static_cast<UINT8>(Function));
}

void VideoBios::ClearAxHandler(UINT16 Ax) { ByAx.erase(Ax); }

bool VideoBios::Serve(EFI_IA32_REGISTER_SET &Regs) const {
  const UINT16 Ax = Regs.X.AX;
  const Handler *Found = nullptr;
  if (auto It = ByAx.find(Ax); It != ByAx.end()) {
    Found = &It->second;
  } else if (!IsVbeFunction(Ax)) {
    // A VBE function is only ever answered by its own AX key: AH 0x4F alone is no service.
    if (auto Ah = ByAh.find(Regs.H.AH); Ah != ByAh.end()) Found = &Ah->second;
  }
  Log.push_back({Regs, Found != nullptr && *Found});
  if (Found == nullptr || !*Found) return false;
  (*Found)(Regs);
  return true;
}

}  // namespace sim
