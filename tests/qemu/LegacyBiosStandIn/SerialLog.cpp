#include "SerialLog.h"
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

void LogHex(UINT64 Value, int Digits) {
  for (int Shift = (Digits - 1) * 4; Shift >= 0; Shift -= 4) {
    const unsigned Digit = static_cast<unsigned>(Value >> Shift) & 0xF;
    PutCharacter(static_cast<char>(Digit < 10 ? '0' + Digit : 'A' + Digit - 10));
  }
}

void LogDecimal(UINT64 Value) {
  char Digits[24];
  int Count = 0;
  do {
    Digits[Count++] = static_cast<char>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count > 0) PutCharacter(Digits[--Count]);
}

void LogEnd() { LogText("\r\n"); }
