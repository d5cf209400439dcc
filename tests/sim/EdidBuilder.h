// Builds 128-byte EDID 1.3 base blocks for tests: a plausible header and basic display
// parameters, chosen established-timing bytes and standard timing descriptors, and a
// checksum that is fixed up (or deliberately left wrong).
#pragma once
#include <array>

#include "Uefi/Base.h"

namespace sim {

using EdidBlock = std::array<UINT8, 128>;

// Aspect-ratio codes of a standard timing descriptor (bits 7..6 of its second byte).
enum class EdidAspect : UINT8 { Ratio16x10 = 0, Ratio4x3 = 1, Ratio5x4 = 2, Ratio16x9 = 3 };

class EdidBuilder {
 public:
  static constexpr UINTN EstablishedAt = 0x23;
  static constexpr UINTN StandardAt = 0x26;
  static constexpr UINTN StandardCount = 8;
  static constexpr UINTN ChecksumAt = 0x7F;

  // Header, vendor "SIM", version 1.3, no established timings, all eight standard
  // descriptors unused (01 01), one monitor-name descriptor.
  EdidBuilder();

  EdidBuilder &Established(UINT8 Byte23, UINT8 Byte24, UINT8 Byte25);
  // Raw descriptor bytes in slot 0..7.
  EdidBuilder &Standard(UINTN Slot, UINT8 Byte0, UINT8 Byte1);
  // Encoded from a resolution: Byte0 = H / 8 - 31, Byte1 = aspect << 6 | (Refresh - 60).
  EdidBuilder &Standard(UINTN Slot, UINT32 Horizontal, EdidAspect Aspect, UINT32 Refresh);
  EdidBuilder &Byte(UINTN Offset, UINT8 Value);
  // The checksum byte is made wrong by this much after the fix-up (0 restores it).
  EdidBuilder &BreakChecksum(UINT8 By = 1);

  EdidBlock Build() const;

  // 128 zero bytes: a valid checksum, and eight 00 00 standard descriptors.
  static EdidBlock Zeros() { return EdidBlock{}; }
  static UINT8 Sum(const EdidBlock &Block);

 private:
  EdidBlock Bytes{};
  UINT8 ChecksumError = 0;
};

}  // namespace sim
