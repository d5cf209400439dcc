// A number as the digits the test images print, written once for every printer: the
// console line (TestConsole), the serial log (SerialLog) and the SMM part of the SMM Base
// on PI SMM. Put receives one character
// at a time, the most significant digit first.
#pragma once
#include "Uefi/Base.h"

template <typename PutCharacter>
void PutDecimal(UINT64 Value, PutCharacter Put) {
  char Digits[20];  // the 20 digits of the largest UINT64
  int Count = 0;
  do {
    Digits[Count++] = static_cast<char>('0' + Value % 10);
    Value /= 10;
  } while (Value != 0);
  while (Count > 0) Put(Digits[--Count]);
}

// Upper-case hex digits: exactly Width of them (the low Width nibbles, leading zeros
// kept), or as few as Value needs when Width is 0.
template <typename PutCharacter>
void PutHex(UINT64 Value, int Width, PutCharacter Put) {
  bool Started = Width != 0;
  for (int Shift = (Width != 0 ? Width : 16) * 4 - 4; Shift >= 0; Shift -= 4) {
    const unsigned Digit = static_cast<unsigned>(Value >> Shift) & 0xF;
    if (Digit == 0 && !Started && Shift != 0) continue;
    Started = true;
    Put(static_cast<char>(Digit < 10 ? '0' + Digit : 'A' + Digit - 10));
  }
}

// A GUID in its registry form, 8-4-4-4-12 upper-case hex digits.
template <typename PutCharacter>
void PutGuid(const EFI_GUID &Guid, PutCharacter Put) {
  PutHex(Guid.Data1, 8, Put);
  Put('-');
  PutHex(Guid.Data2, 4, Put);
  Put('-');
  PutHex(Guid.Data3, 4, Put);
  Put('-');
  for (int Index = 0; Index < 8; ++Index) {
    if (Index == 2) Put('-');
    PutHex(Guid.Data4[Index], 2, Put);
  }
}
