// Test-only driver loaded from the UEFI shell after the EC event SMM driver has been
// loaded through the SMM Base stand-in. It plays the SMM core on a few SMIs: for each
// setting of the "Setup" variable's service option in the table below it sets the
// variable, then runs every recorded callback through the stand-in's control interface
// and prints its status and duration. (The shell runs only applications as commands,
// and `load` passes a driver no arguments: hence the fixed table.)
#include "SmmStandIn.h"
#include "Support.h"
#include "TestConsole.h"

namespace {

struct SmiPlan {
  UINT8 ServiceOption;  // byte 28 of the Setup variable
  UINTN Rounds;         // SMIs played with it
};

// Off first: the callback must leave at once. Then on, several times: with no embedded
// controller each of these runs into the mailbox's bounded wait.
constexpr SmiPlan Plans[] = {{0, 1}, {1, 3}};

UINT64 ReadTimeStamp() { return __builtin_ia32_rdtsc(); }

// What the EC driver will find on this machine: the embedded controller's status port
// and the GPI event status word, and the cost of one status read, which bounds how long
// a mailbox wait that never sees its bit can take.
constexpr UINT16 EcStatusPort = 0x66;
constexpr UINT16 EventStatusPort = 0x82A;
constexpr UINT32 TimedStatusReads = 1000000;

void ReportPlatform(UINT64 TicksPerMs) {
  const UINT8 EcStatus = PortRead8(EcStatusPort);
  const UINT16 EventStatus = PortRead16(EventStatusPort);
  const UINT64 Start = ReadTimeStamp();
  for (UINT32 Read = 0; Read < TimedStatusReads; ++Read) (void)PortRead8(EcStatusPort);
  const UINT64 Ticks = ReadTimeStamp() - Start;
  TestPrint("SMI-TRIGGER platform ec-status=");
  TestPrintHex(EcStatus);
  TestPrint(" event-status=");
  TestPrintHex(EventStatus);
  TestPrint(" ms-per-million-status-reads=");
  TestPrintDecimal(Ticks / TicksPerMs);
  TestPrintEnd();
}

EFI_STATUS SetServiceOption(EFI_RUNTIME_SERVICES *Runtime, UINT8 Option) {
  // Volatile, so that nothing of the test outlives the boot.
  UINT8 Setup[SetupVariableSize] = {};
  Setup[SetupServiceOptionOffset] = Option;
  return Runtime->SetVariable(u"Setup", &gSetupVariableGuid,
                              EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS,
                              sizeof(Setup), Setup);
}

void PlaySmi(SMM_STAND_IN_CONTROL *Control, const SmiPlan &Plan, UINTN Round, UINTN Index,
             UINT64 TicksPerMs) {
  const UINTN SmmCallsBefore = Control->SmmGetVariableCalls;
  const UINTN DecoyCallsBefore = Control->DecoyGetVariableCalls;
  EFI_STATUS CallbackStatus = EFI_NOT_STARTED;
  const UINT64 Start = ReadTimeStamp();
  const EFI_STATUS Status = Control->RunCallback(Control, Index, &CallbackStatus);
  const UINT64 Ticks = ReadTimeStamp() - Start;
  TestPrint("SMI-CALLBACK option=");
  TestPrintDecimal(Plan.ServiceOption);
  TestPrint(" round=");
  TestPrintDecimal(Round);
  TestPrint(" callback=");
  TestPrintDecimal(Index);
  TestPrint(" run=");
  TestPrint(StatusName(Status));
  TestPrint(" status=");
  TestPrintStatus(CallbackStatus);
  TestPrint(" ms=");
  TestPrintDecimal(Ticks / TicksPerMs);
  TestPrint(" smm-getvariable=");
  TestPrintDecimal(Control->SmmGetVariableCalls - SmmCallsBefore);
  TestPrint(" decoy-getvariable=");
  TestPrintDecimal(Control->DecoyGetVariableCalls - DecoyCallsBefore);
  TestPrintEnd();
}

}  // namespace

extern "C" EFI_STATUS EFIAPI SmmCallbackTriggerEntry(EFI_HANDLE ImageHandle,
                                                     EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  TestConsoleInit(SystemTable);
  EFI_BOOT_SERVICES *Boot = SystemTable->BootServices;

  SMM_STAND_IN_CONTROL *Control = nullptr;
  EFI_STATUS Status = Boot->LocateProtocol(&gSmmStandInControlGuid, nullptr,
                                           reinterpret_cast<VOID **>(&Control));
  if (EFI_ERROR(Status)) {
    TestPrint("SMI-TRIGGER no stand-in control interface: ");
    TestPrintStatus(Status);
    TestPrintEnd();
    return Status;
  }

  // The time-stamp counter, measured against the firmware's Stall, times each callback.
  const UINT64 CalibrationStart = ReadTimeStamp();
  Boot->Stall(100000);
  const UINT64 TicksPer100Ms = ReadTimeStamp() - CalibrationStart;
  const UINT64 TicksPerMs = TicksPer100Ms / 100 == 0 ? 1 : TicksPer100Ms / 100;

  ReportPlatform(TicksPerMs);
  for (const SmiPlan &Plan : Plans) {
    Status = SetServiceOption(SystemTable->RuntimeServices, Plan.ServiceOption);
    TestPrint("SMI-TRIGGER Setup option=");
    TestPrintDecimal(Plan.ServiceOption);
    TestPrint(" SetVariable ");
    TestPrintStatus(Status);
    TestPrint(" callbacks=");
    TestPrintDecimal(Control->CallbackCount);
    TestPrint(" rounds=");
    TestPrintDecimal(Plan.Rounds);
    TestPrintEnd();
    if (EFI_ERROR(Status)) return Status;
    for (UINTN Round = 1; Round <= Plan.Rounds; ++Round)
      for (UINTN Index = 0; Index < Control->CallbackCount; ++Index)
        PlaySmi(Control, Plan, Round, Index, TicksPerMs);
  }
  // Stays loaded as a driver that does nothing more; a failing status here would only
  // make the shell's report of the load harder to read.
  return EFI_SUCCESS;
}
