// The monitor's EDID as the video driver reads it: the timing key that EDID timings and
// VBE modes are compared by, and the parser of a 128-byte base block (EdidParser.cpp).
#pragma once
#include "Uefi/Base.h"

// Key of a timing: horizontal x 2 + vertical + refresh.
using EdidTimingKey = UINT32;
constexpr EdidTimingKey MakeEdidTimingKey(UINT32 Horizontal, UINT32 Vertical, UINT32 Refresh) {
  return Horizontal * 2 + Vertical + Refresh;
}

constexpr UINT32 EdidBlockSize = 128;  // the base block, the one that is read

// The keys of one block: at most the 17 established timings, or the 8 standard ones.
struct EdidTimingList {
  UINT32 Count;
  UINT32 Keys[17];
};

// EDID timings of a 128-byte base block; TRUE when at least one key was stored. The
// block's checksum is tested, nothing else of it: a block that fails leaves List as it
// was.
BOOLEAN ParseEdidTimings(const UINT8 *Edid, EdidTimingList *List);
// The same for a block as the monitor's channel returned it, which counts only when it
// also starts with the EDID header.
BOOLEAN ParseReadEdid(const UINT8 *Edid, EdidTimingList *List);
