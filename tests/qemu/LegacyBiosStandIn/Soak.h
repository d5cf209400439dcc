// The loop of a soak run, the same for every tool that soaks LegacyVideo (test-only):
// cycles of work, each followed by its serial line with LegacyVideo's live allocations
// and the firmware's handle count, the words the soak tests read.
#pragma once
#include "ResourceCount.h"
#include "SerialLog.h"

// Runs Cycles cycles once counting has started (StartCounting), and stops counting at
// the end. Lines: "<Prefix>soak start handles=<n>", then per cycle "<Prefix>soak cycle
// <n>", the words LogWords writes about the cycle just run, and the live and handle
// words. RunCycle(Cycle) does a cycle's work and answers whether all of it went well;
// TRUE when every cycle did.
template <typename CycleWork, typename CycleWords>
bool RunSoakCycles(EFI_BOOT_SERVICES *BootServices, const char *Prefix, UINTN Cycles,
                   CycleWork RunCycle, CycleWords LogWords) {
  LogText(Prefix);
  LogText("soak start handles=");
  LogDecimal(CountHandles(BootServices));
  LogEnd();
  bool AllWell = true;
  for (UINTN Cycle = 1; Cycle <= Cycles; ++Cycle) {
    if (!RunCycle(Cycle)) AllWell = false;
    const LiveAllocations Live = CountedLive();
    LogText(Prefix);
    LogText("soak cycle ");
    LogDecimal(Cycle);
    LogWords();
    LogLiveAndHandles(Live, BootServices);
    LogEnd();
  }
  StopCounting();
  return AllWell;
}
