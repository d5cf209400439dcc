// The processor's features, read from CPUID once. The host build runs the same CPUID.
#include "Support.h"

ProcessorFeatures gProcessorFeatures;

void ReadProcessorFeatures() {
  UINT32 Eax = 1, Ebx, Ecx = 0, Edx;
  __asm__("cpuid" : "+a"(Eax), "=b"(Ebx), "+c"(Ecx), "=d"(Edx));
  gProcessorFeatures.Ssse3 = CpuidEcxReportsSsse3(Ecx);
}
