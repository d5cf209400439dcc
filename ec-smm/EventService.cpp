// GPI 1 routing at initialisation and the SMI-time service of the EC event.
#include "EcEventSmm.h"

UINT16 PortModify16(UINT16 Port, UINT16 SetBits, UINT16 ClearBits) {
  const UINT16 Value = static_cast<UINT16>((PortRead16(Port) & ~ClearBits) | SetBits);
  return PortWrite16(Port, Value);
}

namespace {

void MaskGpi1() {
  PortModify16(Gpe0EnHigh, 0, Gpe0EnGpi1);
  PortModify16(AltGpSmiEn, 0, AltGpSmiEnGpi1);
}

// The status words are write-1-to-clear and their other bits are other inputs' events,
// serviced by the operating system's ACPI driver or other SMI handlers: writing the one
// bit acknowledges GPI 1 and leaves every other event pending.
void AcknowledgeGpi1() {
  PortWrite16(Gpe0StsHigh, Gpe0StsGpi1);
  PortWrite16(AltGpSmiSts, AltGpSmiStsGpi1);
}

// The chipset asserts SMI# again on every return from SMM while GPI 1's status and
// enable bits are both set, so an event that is not serviced is masked as well as
// acknowledged.
void DisarmGpi1() {
  MaskGpi1();
  AcknowledgeGpi1();
}

// Gives the GPI's field of GPI_ROUT the route, the other GPIs' fields as they were.
void SetGpiRoute(UINT8 Gpi, GpiRoute Route) {
  PciConfigModify32(GpiRout, GpiRoutValue(Gpi, Route), GpiRoutField(Gpi));
}

}  // namespace

void RouteGpiToSmi(BOOLEAN Enable) {
  DisarmGpi1();
  if (Enable) {
    PortModify16(Gpe0EnHigh, Gpe0EnGpi1, 0);
    PortModify16(AltGpSmiEn, AltGpSmiEnGpi1, 0);
  }
  SetGpiRoute(EcEventGpi, GpiRoute::Smi);
}

BOOLEAN IsEcServiceEnabled() {
  // Without runtime services that are safe to call inside SMM there is no way to read
  // the option, and calling the boot-time table from here would run code outside SMRAM
  // with SMM privileges: the option counts as off.
  EFI_RUNTIME_SERVICES *Runtime = gServiceGlobals.RuntimeServices;
  if (Runtime == nullptr) return FALSE;
  // Cleared first, so that a read that fails or returns less leaves the option off
  // rather than taking whatever the stack held.
  UINT8 Setup[EcSetupBufferSize] = {};
  UINTN DataSize = sizeof(Setup);
  const EFI_STATUS Status =
      Runtime->GetVariable(EcSetupVariableName, &EcSetupVariableGuid, nullptr, &DataSize, Setup);
  return !EFI_ERROR(Status) && Setup[EcSetupOptionOffset] != 0 ? TRUE : FALSE;
}

void ServiceEcEvent() {
  DisarmGpi1();
  UINT8 Byte = 0;
  // An exchange that gave up is abandoned: without the controller's answer there is
  // nothing to pass on or report, but the event is unmasked again in any case.
  if (!EFI_ERROR(EcCommand89(EcReadSelector[0], EcReadSelector[1], &Byte))) {
    PortWrite8(EcPlatformBytePort, Byte);
    // The device behind the port may change the byte: the controller is told what the
    // port holds, not what was written.
    const UINT8 Readback = PortRead8(EcPlatformBytePort);
    (void)EcCommand8A(EcReportSelector[0], EcReportSelector[1], Readback);
  }
  // Unmasked in the reverse order of masking.
  PortModify16(AltGpSmiEn, AltGpSmiEnGpi1, 0);
  PortModify16(Gpe0EnHigh, Gpe0EnGpi1, 0);
}

EFI_STATUS EFIAPI EcSmiCallback(EFI_HANDLE SmmImageHandle, VOID *CommunicationBuffer,
                                UINTN *SourceSize) {
  // Called on every SMI whatever its source, and other sources may raise SMIs often:
  // one port read tells them apart before anything costlier is done.
  (void)SmmImageHandle;
  (void)CommunicationBuffer;
  (void)SourceSize;
  if ((PortRead16(Gpe0StsHigh) & Gpe0StsGpi1) == 0) return EFI_SUCCESS;
  // The option cannot change before the next reset: an event that is not serviced now
  // never will be, and GPI 1 stays masked until then.
  if (IsEcServiceEnabled()) {
    ServiceEcEvent();
  } else {
    DisarmGpi1();
  }
  return EFI_SUCCESS;
}
