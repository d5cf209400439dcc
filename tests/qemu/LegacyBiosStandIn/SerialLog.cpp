#include "SerialLog.h"

#include "NumberText.h"
#include "Support.h"

namespace {

constexpr UINT16 ComBase = 0x3F8;
constexpr UINT16 LineStatus = ComBase + 5;
constexpr UINT8 TransmitterEmpty = 0x20;

void PutCharacter(char Character) {
  // A bound on the wait keeps a missing UART from hanging the firmware.
  for (int Spin = 0; Spin < 100000; ++Spin)
    if ((PortRead8(LineStatus) & TransmitterEmpty) != 0) break;
  PortWrite8(ComBase, static_cast<UINT8>(Character));
}

}  // namespace

void LogText(const char *Text) {
  while (*Text != '\0') PutCharacter(*Text++);
}

void LogHex(UINT64 Value, int Digits) { PutHex(Value, Digits, PutCharacter); }

void LogDecimal(UINT64 Value) { PutDecimal(Value, PutCharacter); }

void LogGuid(const EFI_GUID &Guid) { PutGuid(Guid, PutCharacter); }

void LogEnd() { LogText("\r\n"); }
