// Test-only shell application: raises SMIs through the APM control port and times them.
//
//   SmiBurst.efi COUNT                  COUNT SMIs, between two report SMIs of the SMM Base
//   SmiBurst.efi COUNT compare [ROUNDS] COUNT SMIs with the SMM Base's callbacks running,
//                                       then COUNT with them suspended, ROUNDS times in turn
//                                       (5 unless given); the fastest burst of each kind
//                                       and their ratio, and every burst's time
//
// Lines on the console: "SMI-BURST ...". The time is a reported figure, never checked.
//
// The clock is the time-stamp counter, read around every SMI, so each line also gives the
// fastest and the slowest single SMI. On several processors the SMM core makes every SMI
// wait until all of them have entered SMM, and under emulation on a busy host that wait
// is the host's scheduling of the emulated processors: a burst's time then measures the
// host as much as the SMM code, and the slowest and fastest single SMIs show how far.
#include "Protocol/LoadedImage.h"
#include "SmmBaseShim.h"
#include "Support.h"
#include "TestConsole.h"

namespace {

// Other work on the host makes a single burst noisy under emulation: the fastest of a
// few, taken in turn, is the figure.
constexpr UINTN DefaultCompareRounds = 5;
constexpr UINTN MaxCompareRounds = 10;
// The counter's rate is measured against the firmware's Stall, several short times: an
// SMI that lands in one (on several processors it can hold this one for seconds) only
// makes that measurement longer, so the smallest is the rate.
constexpr UINTN CalibrationRounds = 5;
constexpr UINTN CalibrationMicroseconds = 20000;

UINT64 ReadTimeStamp() { return __builtin_ia32_rdtsc(); }

// Out of line, so that the write is followed by a branch (the return) before the clock
// is read again: QEMU's emulation looks for a raised SMI only between blocks of translated
// code, which end at a branch, and with the write and the next read of the counter in one
// block the SMI would be taken after that read and counted in the next SMI's time.
OUT_OF_LINE void RaiseSmi(UINT8 Command) { PortWrite8(ApmControlPort, Command); }

// Counter ticks: the whole burst, and its fastest and slowest single SMI.
struct BurstTime {
  UINT64 Total;
  UINT64 FastestSmi;
  UINT64 SlowestSmi;
};

BurstTime Burst(UINT64 Count) {
  const UINT64 Start = ReadTimeStamp();
  BurstTime Time = {0, ~0ULL, 0};
  UINT64 Last = Start;
  for (UINT64 Index = 0; Index < Count; ++Index) {
    RaiseSmi(SmiBurstCommand);
    const UINT64 Now = ReadTimeStamp();
    const UINT64 One = Now - Last;
    Time.FastestSmi = One < Time.FastestSmi ? One : Time.FastestSmi;
    Time.SlowestSmi = One > Time.SlowestSmi ? One : Time.SlowestSmi;
    Last = Now;
  }
  Time.Total = Last - Start;
  if (Count == 0) Time.FastestSmi = 0;
  return Time;
}

UINT64 TicksPerMillisecond(EFI_BOOT_SERVICES *Boot) {
  UINT64 Fastest = ~0ULL;
  for (UINTN Round = 0; Round < CalibrationRounds; ++Round) {
    const UINT64 Start = ReadTimeStamp();
    Boot->Stall(CalibrationMicroseconds);
    const UINT64 Ticks = ReadTimeStamp() - Start;
    Fastest = Ticks < Fastest ? Ticks : Fastest;
  }
  return Fastest / (CalibrationMicroseconds / 1000) ?: 1;
}

// The words after the program's name on the command line the shell passes.
struct Arguments {
  UINT64 Count;
  bool Compare;
  UINT64 Rounds;
};

bool SameWord(const CHAR16 *Text, UINTN Length, const char *Word) {
  UINTN Index = 0;
  for (; Index < Length && Word[Index] != '\0'; ++Index)
    if (Text[Index] != static_cast<CHAR16>(Word[Index])) return false;
  return Index == Length && Word[Index] == '\0';
}

UINT64 DecimalWord(const CHAR16 *Text, UINTN Length) {
  UINT64 Value = 0;
  for (UINTN Index = 0; Index < Length; ++Index)
    if (Text[Index] >= u'0' && Text[Index] <= u'9') Value = Value * 10 + (Text[Index] - u'0');
  return Value;
}

Arguments ParseArguments(const CHAR16 *Line, UINTN Chars) {
  Arguments Parsed = {0, false, 0};
  UINTN Word = 0;
  UINTN Index = 0;
  while (Index < Chars && Line[Index] != 0) {
    while (Index < Chars && Line[Index] == u' ') ++Index;
    const UINTN Start = Index;
    while (Index < Chars && Line[Index] != u' ' && Line[Index] != 0) ++Index;
    if (Index == Start) break;
    if (Word == 1) {
      Parsed.Count = DecimalWord(Line + Start, Index - Start);
    } else if (Word == 2) {
      Parsed.Compare = SameWord(Line + Start, Index - Start, "compare");
    } else if (Word == 3) {
      Parsed.Rounds = DecimalWord(Line + Start, Index - Start);
    }
    ++Word;
  }
  if (Parsed.Rounds == 0) Parsed.Rounds = DefaultCompareRounds;
  if (Parsed.Rounds > MaxCompareRounds) Parsed.Rounds = MaxCompareRounds;
  return Parsed;
}

UINT64 Microseconds(UINT64 Ticks, UINT64 TicksPerMs) { return Ticks * 1000 / TicksPerMs; }

void PrintMicroseconds(const char *Label, UINT64 Ticks, UINT64 TicksPerMs) {
  TestPrint(Label);
  TestPrintDecimal(Microseconds(Ticks, TicksPerMs));
}

void PrintEach(const char *Label, const UINT64 *Ticks, UINTN Count, UINT64 TicksPerMs) {
  TestPrint(Label);
  for (UINTN Index = 0; Index < Count; ++Index) {
    if (Index != 0) TestPrint(",");
    TestPrintDecimal(Microseconds(Ticks[Index], TicksPerMs));
  }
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
  const UINT64 TicksPerMs = TicksPerMillisecond(Boot);

  RaiseSmi(SmmShimReportCommand);
  TestPrint("SMI-BURST count=");
  TestPrintDecimal(Parsed.Count);
  UINT64 FastestSmi = ~0ULL;
  UINT64 SlowestSmi = 0;
  const auto Keep = [&](const BurstTime &Time) {
    FastestSmi = Time.FastestSmi < FastestSmi ? Time.FastestSmi : FastestSmi;
    SlowestSmi = Time.SlowestSmi > SlowestSmi ? Time.SlowestSmi : SlowestSmi;
    return Time.Total;
  };
  if (!Parsed.Compare) {
    PrintMicroseconds(" us=", Keep(Burst(Parsed.Count)), TicksPerMs);
  } else {
    UINT64 Running[MaxCompareRounds] = {};
    UINT64 Suspended[MaxCompareRounds] = {};
    UINT64 With = ~0ULL;
    UINT64 Without = ~0ULL;
    for (UINTN Round = 0; Round < Parsed.Rounds; ++Round) {
      Running[Round] = Keep(Burst(Parsed.Count));
      RaiseSmi(SmmShimSuspendCommand);
      Suspended[Round] = Keep(Burst(Parsed.Count));
      RaiseSmi(SmmShimResumeCommand);
      With = Running[Round] < With ? Running[Round] : With;
      Without = Suspended[Round] < Without ? Suspended[Round] : Without;
    }
    PrintMicroseconds(" with-callbacks-us=", With, TicksPerMs);
    PrintMicroseconds(" without-callbacks-us=", Without, TicksPerMs);
    TestPrint(" ratio-per-mille=");
    TestPrintDecimal(Without == 0 ? 0 : With * 1000 / Without);
    TestPrint(" rounds=");
    TestPrintDecimal(Parsed.Rounds);
    PrintEach(" with-each-us=", Running, Parsed.Rounds, TicksPerMs);
    PrintEach(" without-each-us=", Suspended, Parsed.Rounds, TicksPerMs);
  }
  PrintMicroseconds(" fastest-smi-us=", Parsed.Count == 0 ? 0 : FastestSmi, TicksPerMs);
  PrintMicroseconds(" slowest-smi-us=", SlowestSmi, TicksPerMs);
  TestPrint(" ticks-per-ms=");
  TestPrintDecimal(TicksPerMs);
  TestPrintEnd();
  RaiseSmi(SmmShimReportCommand);
  return EFI_SUCCESS;
}
