// Everything that tells whether a 128-byte EDID base block is one (its header, its
// checksum), and its timing keys: the established timings when the monitor names any,
// otherwise its eight standard timings.
#include "EdidParser.h"

#include "Support.h"

namespace {

struct EstablishedTiming {
  UINT16 Horizontal;
  UINT16 Vertical;
  UINT16 Refresh;
};

// Row i belongs to bit i of the set built from bytes 0x23, 0x24 and bit 7 of 0x25.
constexpr EstablishedTiming EstablishedTimingTable[] = {
    {800, 600, 60},   {800, 600, 56},   {640, 480, 75},  {640, 480, 72},  {640, 480, 67},
    {640, 480, 60},   {720, 400, 88},   {720, 400, 70},  {1280, 1024, 75}, {1024, 768, 75},
    {1024, 768, 70},  {1024, 768, 60},  {1024, 768, 87}, {832, 624, 75},  {800, 600, 75},
    {800, 600, 72},   {1152, 870, 75},
};
constexpr UINTN EstablishedTimingCount = sizeof(EstablishedTimingTable) / sizeof(EstablishedTimingTable[0]);
static_assert(EstablishedTimingCount == 17);
static_assert(EstablishedTimingCount <= sizeof(EdidTimingList::Keys) / sizeof(UINT32));

// The rows' keys, worked out at compile time: the image carries only these.
struct EstablishedKeyTable {
  EdidTimingKey Keys[EstablishedTimingCount];
};
constexpr EstablishedKeyTable MakeEstablishedKeys() {
  EstablishedKeyTable Table = {};
  for (UINTN I = 0; I < EstablishedTimingCount; ++I) {
    const EstablishedTiming &Row = EstablishedTimingTable[I];
    Table.Keys[I] = MakeEdidTimingKey(Row.Horizontal, Row.Vertical, Row.Refresh);
  }
  return Table;
}
constexpr EstablishedKeyTable EstablishedTimingKeys = MakeEstablishedKeys();
static_assert(EstablishedTimingKeys.Keys[0] == 800 * 2 + 600 + 60);

constexpr UINT8 EdidHeader[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr UINTN EstablishedTimingsOffset = 0x23;  // three bytes
constexpr UINTN StandardTimingsOffset = 0x26;     // eight two-byte descriptors
constexpr UINTN StandardTimingCount = 8;
constexpr UINT8 UnusedStandardTimingByte = 0x01;
// The second byte of a standard timing: bits 7-6 the aspect ratio, bits 5-0 the refresh
// rate less 60.
constexpr UINT8 StandardTimingAspectShift = 6;
constexpr UINT8 StandardTimingRefreshBits = 0x3F;

// Aspect ratios by bits 7..6 of a standard timing's second byte.
struct AspectRatio {
  UINT8 Horizontal;
  UINT8 Vertical;
};
constexpr AspectRatio StandardAspects[] = {{16, 10}, {4, 3}, {5, 4}, {16, 9}};
static_assert(sizeof(StandardAspects) / sizeof(StandardAspects[0]) == 4);

// Vertical resolution from the aspect-ratio bits; the division truncates before the
// multiplication.
constexpr UINT32 VerticalFromAspect(UINT32 Horizontal, UINT8 AspectBits) {
  const AspectRatio &Ratio = StandardAspects[AspectBits & 3];
  return Horizontal / Ratio.Horizontal * Ratio.Vertical;
}
static_assert(VerticalFromAspect(1368, 3) == 765 && VerticalFromAspect(1368, 0) == 850 &&
              VerticalFromAspect(1368, 1) == 1026 && VerticalFromAspect(1368, 2) == 1092);

}  // namespace

BOOLEAN ParseEdidTimings(const UINT8 *Edid, EdidTimingList *List) {
  UINT8 Sum = 0;
  for (UINTN I = 0; I < EdidBlockSize; ++I) Sum = static_cast<UINT8>(Sum + Edid[I]);
  // A block that fails its checksum leaves the caller's list exactly as it was.
  if (Sum != 0) return FALSE;

  ZeroMem(List, sizeof(*List));

  const UINT8 *Established = Edid + EstablishedTimingsOffset;
  if (Established[0] != 0 || Established[1] != 0 || Established[2] != 0) {
    // Bits 6..0 of the third byte are the maker's own timings and take no part.
    const UINT32 Bits = static_cast<UINT32>(Established[0]) |
                        (static_cast<UINT32>(Established[1]) << 8) |
                        (static_cast<UINT32>(Established[2] >> 7) << 16);
    for (UINTN I = 0; I < EstablishedTimingCount; ++I) {
      if ((Bits & (1U << I)) == 0) continue;
      List->Keys[List->Count++] = EstablishedTimingKeys.Keys[I];
    }
  } else {
    for (UINTN I = 0; I < StandardTimingCount; ++I) {
      const UINT8 B0 = Edid[StandardTimingsOffset + 2 * I];
      const UINT8 B1 = Edid[StandardTimingsOffset + 2 * I + 1];
      // Either byte alone marks an unused descriptor; 0x00 0x00 is taken as a timing.
      if (B0 == UnusedStandardTimingByte || B1 == UnusedStandardTimingByte) continue;
      const UINT32 Horizontal = (static_cast<UINT32>(B0) + 31) * 8;
      const UINT32 Vertical =
          VerticalFromAspect(Horizontal, static_cast<UINT8>(B1 >> StandardTimingAspectShift));
      const UINT32 Refresh = static_cast<UINT32>(B1 & StandardTimingRefreshBits) + 60;
      List->Keys[List->Count++] = MakeEdidTimingKey(Horizontal, Vertical, Refresh);
    }
  }
  return List->Count != 0 ? TRUE : FALSE;
}

BOOLEAN ParseReadEdid(const UINT8 *Edid, EdidTimingList *List) {
  // Adapters without a DDC channel may still answer the read with success: some fill
  // the block with zeros, whose checksum holds, some leave it as it was. Only a block
  // that starts with the EDID header came from a monitor.
  if (CompareBytes(Edid, EdidHeader, sizeof(EdidHeader)) != 0) return FALSE;
  return ParseEdidTimings(Edid, List);
}
