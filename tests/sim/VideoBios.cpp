#include "VideoBios.h"

namespace sim {

namespace {
bool IsVbeFunction(UINT16 Function) { return (Function >> 8) == 0x4F; }

constexpr UINT8 SetVideoMode = 0x00;
constexpr UINT8 GetVideoMode = 0x0F;

// Character columns of the standard VGA BIOS modes 00h-13h: the 40-column text modes,
// the 320-pixel graphics modes and mode 13h have 40, the others 80.
UINT8 ColumnsOfMode(UINT8 Mode) {
  switch (Mode) {
    case 0x00: case 0x01: case 0x04: case 0x05: case 0x0D: case 0x13:
      return 40;
    default:
      return 80;
  }
}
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
  if (Found == nullptr && Regs.H.AH == GetVideoMode) {
    Log.back().Answered = true;
    AnswerGetVideoMode(Regs);
    return true;
  }
  if (Found == nullptr || !*Found) return false;
  const bool ModeSet = !IsVbeFunction(Ax) && Regs.H.AH == SetVideoMode;
  const UINT8 RequestedMode = Regs.H.AL;
  (*Found)(Regs);
  if (ModeSet) ModeByte = RequestedMode;
  return true;
}

void VideoBios::AnswerGetVideoMode(EFI_IA32_REGISTER_SET &Regs) const {
  Regs.H.AL = ModeByte;
  Regs.H.AH = ColumnsOfMode(ModeByte & 0x7F);
  Regs.H.BH = 0;
}

}  // namespace sim
