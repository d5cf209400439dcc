// Test-only shell application: raises SMIs through the APM control port and times them.
//
//   SmiBurst.efi COUNT            COUNT SMIs, between two report SMIs of the SMM Base
//   SmiBurst.efi COUNT compare    COUNT SMIs with the SMM Base's callbacks running, then
//                                 COUNT with them suspended, CompareRounds times in turn;
//                                 the fastest burst of each kind and their ratio
//
// Lines on the console: "SMI-BURST ...". The time is a reported figure, never checked.
#include "Protocol/LoadedImage.h"
#include "SmmBaseShim.h"
#include "Support.h"
#include "TestConsole.h"

namespace {

// Other work on the host makes a single burst noisy under emulation: the fastest of a
// few, taken in turn, is the figure.
constexpr UINTN CompareRounds = 5;

UINT64 ReadTimeStamp() { return __builtin_ia32_rdtsc(); }

void RaiseSmi(UINT8 Command) { PortWrite8(ApmControlPort, Command); }

UINT64 Burst(UINT64 Count) {
  const UINT64 Start = ReadTimeStamp();
  for (UINT64 Index = 0; Index < Count; ++Index) RaiseSmi(SmiBurstCommand);
  return ReadTimeStamp() - Start;
}

// The words after the program's name on the command line the shell passes.
struct Arguments {
  UINT64 Count;
  bool Compare;
};

bool SameWord(const CHAR16 *Text, UINTN Length, const char *Word) {
  UINTN Index = 0;
  for (; Index < Length && Word[Index] != '\0'; ++Index)
    if (Text[Index] != static_cast<CHAR16>(Word[Index])) return false;
  return Index == Length && Word[Index] == '\0';
}

Arguments ParseArguments(const CHAR16 *Line, UINTN Chars) {
  Arguments Parsed = {0, false};
  UINTN Word = 0;
  UINTN Index = 0;
  while (Index < Chars && Line[Index] != 0) {
    while (Index < Chars && Line[Index] == u' ') ++Index;
    const UINTN Start = Index;
    while (Index < Chars && Line[Index] != u' ' && Line[Index] != 0) ++Index;
    if (Index == Start) break;
    if (Word == 1) {
      for (UINTN Digit = Start; Digit < Index; ++Digit)
        if (Line[Digit] >= u'0' && Line[Digit] <= u'9') Parsed.Count = Parsed.Count * 10 + (Line[Digit] - u'0');
    } else if (Word == 2) {
      Parsed.Compare = SameWord(Line + Start, Index - Start, "compare");
    }
    ++Word;
  }
  return Parsed;
}

void PrintMicroseconds(const char *Label, UINT64 Ticks, UINT64 TicksPerMs) {
  TestPrint(Label);
  TestPrintDecimal(Ticks * 1000 / TicksPerMs);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI SmiBurstEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  TestConsoleInit(SystemTable);
  EFI_BOOT_SERVICES *Boot = SystemTable->BootServices;
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status = Boot->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                           reinterpret_cast<VOID **>(&Loaded));
  if (EFI_ERROR(Status)) return Status;
  const Arguments Parsed = ParseArguments(static_cast<const CHAR16 *>(Loaded->LoadOptions),
                                          Loaded->LoadOptionsSize / sizeof(CHAR16));

  // The time-stamp counter, measured against the firmware's Stall.
  const UINT64 CalibrationStart = ReadTimeStamp();
  Boot->Stall(100000);
  const UINT64 TicksPerMs = (ReadTimeStamp() - CalibrationStart) / 100 ?: 1;

  RaiseSmi(SmmShimReportCommand);
  TestPrint("SMI-BURST count=");
  TestPrintDecimal(Parsed.Count);
  if (!Parsed.Compare) {
    PrintMicroseconds(" us=", Burst(Parsed.Count), TicksPerMs);
  } else {
    UINT64 With = ~0ULL;
    UINT64 Without = ~0ULL;
    for (UINTN Round = 0; Round < CompareRounds; ++Round) {
      const UINT64 Running = Burst(Parsed.Count);
      RaiseSmi(SmmShimSuspendCommand);
      const UINT64 Suspended = Burst(Parsed.Count);
      RaiseSmi(SmmShimResumeCommand);
      With = Running < With ? Running : With;
      Without = Suspended < Without ? Suspended : Without;
    }
    PrintMicroseconds(" with-callbacks-us=", With, TicksPerMs);
    PrintMicroseconds(" without-callbacks-us=", Without, TicksPerMs);
    TestPrint(" ratio-per-mille=");
    TestPrintDecimal(Without == 0 ? 0 : With * 1000 / Without);
  }
  TestPrintEnd();
  RaiseSmi(SmmShimReportCommand);
  return EFI_SUCCESS;
}
