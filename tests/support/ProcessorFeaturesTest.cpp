// SSSE3 is read from CPUID leaf 1's ECX bit 9. Neighbouring extensions have bits of their
// own in the same register: a test of any other bit would take a processor with SSE3 or
// SSE4.1 alone for one that has the byte shuffle, which then faults on it.
#include <gtest/gtest.h>

#include "Support.h"

namespace {

TEST(ProcessorFeaturesTest, Ssse3IsCpuidEcxBit9) {
  const struct {
    const char *Name;
    UINT32 Ecx;
    BOOLEAN Ssse3;
  } Cases[] = {
      {"bit 9 alone (SSSE3)", 1u << 9, TRUE},
      {"bit 0 alone (SSE3)", 1u << 0, FALSE},
      {"bit 19 alone (SSE4.1)", 1u << 19, FALSE},
      {"no bit", 0, FALSE},
      {"every bit", 0xFFFFFFFF, TRUE},
      {"every bit but 9", ~(1u << 9), FALSE},
  };
  for (const auto &Case : Cases) EXPECT_EQ(CpuidEcxReportsSsse3(Case.Ecx), Case.Ssse3) << Case.Name;
}

// The flag as the support library reads it on this processor, whatever it held before,
// against the compiler's own reading of the processor.
TEST(ProcessorFeaturesTest, ReadProcessorFeaturesReportsSsse3AsTheHostProcessorDoes) {
  __builtin_cpu_init();
  const bool HostHasSsse3 = __builtin_cpu_supports("ssse3") != 0;
  for (BOOLEAN Before : {FALSE, TRUE}) {
    gProcessorFeatures.Ssse3 = Before;
    ReadProcessorFeatures();
    EXPECT_EQ(gProcessorFeatures.Ssse3 != FALSE, HostHasSsse3) << "flag before: " << int{Before};
  }
}

}  // namespace
