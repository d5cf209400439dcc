// The command line the shell gives a test tool (test-only): its load options split at
// spaces into words.
#pragma once
#include "Protocol/LoadedImage.h"

// The command line split at spaces: word 0 is the program name.
struct CommandLine {
  static constexpr UINTN MaxArguments = 4;
  const CHAR16 *Start[MaxArguments];
  UINTN Length[MaxArguments];
  UINTN Count;

  explicit CommandLine(const EFI_LOADED_IMAGE_PROTOCOL *Image) : Start{}, Length{}, Count(0) {
    const auto *Options = static_cast<const CHAR16 *>(Image->LoadOptions);
    const UINTN Size = Options == nullptr ? 0 : Image->LoadOptionsSize / sizeof(CHAR16);
    UINTN I = 0;
    while (Count < MaxArguments) {
      while (I < Size && Options[I] == u' ') ++I;
      if (I >= Size || Options[I] == 0) break;
      Start[Count] = Options + I;
      while (I < Size && Options[I] != u' ' && Options[I] != 0) ++I;
      Length[Count] = static_cast<UINTN>(Options + I - Start[Count]);
      ++Count;
    }
  }

  bool Is(UINTN Index, const char16_t *Word) const {
    if (Index >= Count) return false;
    UINTN J = 0;
    while (J < Length[Index] && Word[J] != 0 && Start[Index][J] == Word[J]) ++J;
    return J == Length[Index] && Word[J] == 0;
  }

  // Copies the argument at Index into Out (at most OutLength - 1 characters, ended by 0).
  void Copy(UINTN Index, CHAR16 *Out, UINTN OutLength) const {
    UINTN J = 0;
    for (; Index < Count && J < Length[Index] && J + 1 < OutLength; ++J) Out[J] = Start[Index][J];
    Out[J] = 0;
  }

  // The decimal number at Index, or -1.
  INT64 Number(UINTN Index) const {
    if (Index >= Count || Length[Index] == 0) return -1;
    INT64 Value = 0;
    for (UINTN J = 0; J < Length[Index]; ++J) {
      if (Start[Index][J] < u'0' || Start[Index][J] > u'9') return -1;
      Value = Value * 10 + (Start[Index][J] - u'0');
    }
    return Value;
  }
};
