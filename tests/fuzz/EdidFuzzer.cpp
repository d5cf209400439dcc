// Any 128 bytes as a monitor's EDID base block, given to the parser as discovery gives
// it. The keys found are compared with a plain reading of the block's timing bytes.
#include <cstring>

#include "EdidParser.h"
#include "FuzzHarness.h"
#include "Platform.h"
#include "VideoDevice.h"

namespace {

constexpr UINT32 Marker = 0xC0FFEE11;

// The established timings by bit (0x23 bits 0-7, 0x24 bits 0-7, 0x25 bit 7) as width,
// height and refresh, written out from the EDID standard's table.
constexpr UINT16 Established[17][3] = {
    {800, 600, 60},  {800, 600, 56},  {640, 480, 75},   {640, 480, 72},   {640, 480, 67},
    {640, 480, 60},  {720, 400, 88},  {720, 400, 70},   {1280, 1024, 75}, {1024, 768, 75},
    {1024, 768, 70}, {1024, 768, 60}, {1024, 768, 87},  {832, 624, 75},   {800, 600, 75},
    {800, 600, 72},  {1152, 870, 75},
};

EdidTimingList Expected(const UINT8 *Block) {
  EdidTimingList List = {};
  const UINT32 Bits = Block[0x23] | (Block[0x24] << 8) | ((Block[0x25] >> 7) << 16);
  if (Block[0x23] != 0 || Block[0x24] != 0 || Block[0x25] != 0) {
    for (UINT32 I = 0; I < 17; ++I)
      if ((Bits >> I) & 1)
        List.Keys[List.Count++] = Established[I][0] * 2u + Established[I][1] + Established[I][2];
    return List;
  }
  for (UINT32 D = 0; D < 8; ++D) {
    const UINT8 B0 = Block[0x26 + 2 * D];
    const UINT8 B1 = Block[0x27 + 2 * D];
    if (B0 == 0x01 || B1 == 0x01) continue;
    const UINT32 H = (B0 + 31u) * 8u;
    const UINT32 Ratios[4][2] = {{16, 10}, {4, 3}, {5, 4}, {16, 9}};
    const UINT32 *R = Ratios[B1 >> 6];
    const UINT32 V = H / R[0] * R[1];
    List.Keys[List.Count++] = H * 2 + V + (B1 & 0x3Fu) + 60;
  }
  return List;
}

sim::Platform *Platform = nullptr;

}  // namespace

void fuzz::SetUp() {
  // The parser clears its output with the boot services' SetMem: one platform serves
  // every run, since the parser keeps nothing.
  Platform = new sim::Platform;
  gServiceGlobals = {};
  InitializeServiceGlobals(Platform->CreateImageHandle(), Platform->SystemTable());
}

void fuzz::RunOne(Input &In) {
  const UINT8 *Data = In.Data();
  const size_t Size = In.Size();
  UINT8 Block[128] = {};
  std::memcpy(Block, Data, Size < sizeof(Block) ? Size : sizeof(Block));
  // Half the inputs get their checksum fixed up, so the timing bytes are read too.
  if (Size > sizeof(Block) && (Data[sizeof(Block)] & 1) != 0) {
    UINT8 Sum = 0;
    for (UINTN I = 0; I < 127; ++I) Sum = static_cast<UINT8>(Sum + Block[I]);
    Block[127] = static_cast<UINT8>(0x100 - Sum);
  }

  EdidTimingList List;
  List.Count = Marker;
  for (UINT32 &Key : List.Keys) Key = Marker;
  const BOOLEAN Found = ParseEdidTimings(Block, &List);

  UINT8 Sum = 0;
  for (UINT8 B : Block) Sum = static_cast<UINT8>(Sum + B);
  if (Sum != 0) {
    FUZZ_CHECK(!Found, "a block with checksum remainder %u was accepted", Sum);
    FUZZ_CHECK(List.Count == Marker, "a rejected block changed the list");
    for (UINT32 Key : List.Keys) FUZZ_CHECK(Key == Marker, "a rejected block changed a key");
    return;
  }
  const EdidTimingList Want = Expected(Block);
  FUZZ_CHECK((Found != 0) == (Want.Count != 0), "result %d with %u keys expected", Found, Want.Count);
  FUZZ_CHECK(List.Count == Want.Count, "%u keys, %u expected", List.Count, Want.Count);
  for (UINT32 I = 0; I < 17; ++I)
    FUZZ_CHECK(List.Keys[I] == Want.Keys[I], "key %u is %u, %u expected", I, List.Keys[I], Want.Keys[I]);
}
