// libFuzzer's entry points, the same for every target: simulator failures become
// crashes from the start, and each input reaches the target's RunOne as choices.
#include "FuzzHarness.h"

// The default for targets that leave SetUp out.
__attribute__((weak)) void fuzz::SetUp() {}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::InstallFailureHook();
  fuzz::SetUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const UINT8 *Data, size_t Size) {
  fuzz::Input In(Data, Size);
  fuzz::RunOne(In);
  return 0;
}
