#include "EdidBuilder.h"

#include <cstring>

namespace sim {

EdidBuilder::EdidBuilder() {
  static constexpr UINT8 Header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::memcpy(Bytes.data(), Header, sizeof(Header));
  // Manufacturer "SIM" in three 5-bit letters (A = 1), big-endian.
  const UINT16 Vendor = static_cast<UINT16>((('S' - 'A' + 1) << 10) | (('I' - 'A' + 1) << 5) | ('M' - 'A' + 1));
  Bytes[0x08] = static_cast<UINT8>(Vendor >> 8);
  Bytes[0x09] = static_cast<UINT8>(Vendor);
  Bytes[0x0A] = 0x34;  // product code
  Bytes[0x0B] = 0x12;
  Bytes[0x10] = 1;     // week of manufacture
  Bytes[0x11] = 30;    // year - 1990
  Bytes[0x12] = 1;     // EDID version 1.3
  Bytes[0x13] = 3;
  Bytes[0x14] = 0x0E;  // analog input
  Bytes[0x15] = 34;    // screen size in cm
  Bytes[0x16] = 27;
  Bytes[0x17] = 120;   // gamma 2.2
  Bytes[0x18] = 0x0A;  // RGB colour, preferred timing in the first descriptor
  for (UINTN Slot = 0; Slot < StandardCount; ++Slot) Standard(Slot, 0x01, 0x01);
  // First 18-byte descriptor: monitor name.
  static constexpr UINT8 Name[18] = {0, 0, 0, 0xFC, 0, 'S', 'I', 'M', ' ', 'M', 'O',
                                     'N', 'I', 'T', 'O', 'R', 0x0A, 0x20};
  std::memcpy(Bytes.data() + 0x36, Name, sizeof(Name));
}

EdidBuilder &EdidBuilder::Established(UINT8 Byte23, UINT8 Byte24, UINT8 Byte25) {
  Bytes[EstablishedAt] = Byte23;
  Bytes[EstablishedAt + 1] = Byte24;
  Bytes[EstablishedAt + 2] = Byte25;
  return *this;
}

EdidBuilder &EdidBuilder::Standard(UINTN Slot, UINT8 Byte0, UINT8 Byte1) {
  Bytes[StandardAt + 2 * Slot] = Byte0;
  Bytes[StandardAt + 2 * Slot + 1] = Byte1;
  return *this;
}

EdidBuilder &EdidBuilder::Standard(UINTN Slot, UINT32 Horizontal, EdidAspect Aspect, UINT32 Refresh) {
  return Standard(Slot, static_cast<UINT8>(Horizontal / 8 - 31),
                  static_cast<UINT8>((static_cast<UINT8>(Aspect) << 6) | ((Refresh - 60) & 0x3F)));
}

EdidBuilder &EdidBuilder::Byte(UINTN Offset, UINT8 Value) {
  Bytes[Offset] = Value;
  return *this;
}

EdidBuilder &EdidBuilder::BreakChecksum(UINT8 By) {
  ChecksumError = By;
  return *this;
}

UINT8 EdidBuilder::Sum(const EdidBlock &Block) {
  UINT8 S = 0;
  for (UINT8 B : Block) S = static_cast<UINT8>(S + B);
  return S;
}

EdidBlock EdidBuilder::Build() const {
  EdidBlock Out = Bytes;
  Out[ChecksumAt] = 0;
  Out[ChecksumAt] = static_cast<UINT8>(0x100 - Sum(Out));
  Out[ChecksumAt] = static_cast<UINT8>(Out[ChecksumAt] + ChecksumError);
  return Out;
}

}  // namespace sim
