// Command exchanges with the embedded controller over the ACPI EC mailbox.
#include "EcEventSmm.h"

namespace {

// Polls the status port until (status AND Mask) equals Wanted, at most EcWaitPollLimit
// reads. A missing controller floats the port to 0xFF (IBF and OBF both set), so only
// the bound ends a wait for IBF to clear on such a platform.
bool EcWaitStatus(UINT8 Mask, UINT8 Wanted) {
  for (UINT32 Poll = 0; Poll < EcWaitPollLimit; ++Poll) {
    if ((PortRead8(EcStatusPort) & Mask) == Wanted) return true;
  }
  return false;
}

bool EcWaitInputEmpty() { return EcWaitStatus(EcStatusIbf, 0); }
bool EcWaitOutputFull() { return EcWaitStatus(EcStatusObf, EcStatusObf); }

// One exchange: command byte, data bytes, and an answer byte when Answer is given.
// Once a wait gives up nothing more is written, so a controller that stopped listening
// never receives half a command's bytes out of step.
EFI_STATUS EcExchange(UINT8 Command, const UINT8 *Data, UINTN DataCount, UINT8 *Answer) {
  // Whatever another user of the mailbox left in EC_DATA would otherwise be taken for
  // our answer; reading it clears OBF.
  (void)PortRead8(EcDataPort);
  if (!EcWaitInputEmpty()) return EFI_TIMEOUT;
  PortWrite8(EcCommandPort, Command);
  if (!EcWaitInputEmpty()) return EFI_TIMEOUT;
  for (UINTN Index = 0; Index < DataCount; ++Index) {
    PortWrite8(EcDataPort, Data[Index]);
    if (!EcWaitInputEmpty()) return EFI_TIMEOUT;
  }
  if (Answer != nullptr) {
    if (!EcWaitOutputFull()) return EFI_TIMEOUT;
    *Answer = PortRead8(EcDataPort);
  }
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EcCommand88() { return EcExchange(0x88, nullptr, 0, nullptr); }

EFI_STATUS EcCommand89(UINT8 First, UINT8 Second, UINT8 *Answer) {
  const UINT8 Data[] = {First, Second};
  return EcExchange(0x89, Data, sizeof(Data), Answer);
}

EFI_STATUS EcCommand8A(UINT8 First, UINT8 Second, UINT8 Value) {
  const UINT8 Data[] = {First, Second, Value};
  return EcExchange(0x8A, Data, sizeof(Data), nullptr);
}
