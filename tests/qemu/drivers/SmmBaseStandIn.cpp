// Test-only stand-in for the Framework SMM Base protocol, for running the EC event SMM
// driver in firmware that has no SMM core (OVMF under QEMU). "Inside SMM" is played by
// answering InSmm with TRUE while the stand-in runs the registered copy's entry point
// or one of its callbacks; nothing here enters System Management Mode.
//
// Register loads the given file a second time with the firmware's LoadImage and starts
// it; RegisterCallback records callbacks for the trigger program to run later through
// the control interface; GetSmstLocation hands out a stand-in SMM system table whose
// configuration table carries the SMM runtime-services entry.
#include "Protocol/SmmBase.h"
#include "SmmStandIn.h"
#include "Support.h"
#include "TestConsole.h"

namespace {

constexpr UINT64 StandInSignature = 0x4E49444E41545342ULL;  // "BSTANDIN"
constexpr UINT64 SmstSignature = 0x54534D53ULL;              // "SMST"
constexpr UINTN MaxSmmImages = 4;
constexpr UINTN MaxCallbacks = 4;

// Differs from the SMM runtime-services GUID in the last byte alone, so that a lookup
// which compares fewer than all 16 bytes picks the wrong table.
constexpr EFI_GUID DecoyTableGuid = {
    0x395C33FE, 0x287F, 0x413E, {0xA0, 0x55, 0x80, 0x88, 0xC0, 0xE1, 0xD4, 0x3F}};

struct RecordedCallback {
  EFI_SMM_CALLBACK_ENTRY_POINT Entry;
  EFI_HANDLE SmmImage;
};

struct SmmBaseStandIn {
  UINT64 Signature;
  EFI_SMM_BASE_PROTOCOL SmmBase;
  SMM_STAND_IN_CONTROL Control;
  EFI_SYSTEM_TABLE *SystemTable;
  EFI_HANDLE ImageHandle;
  EFI_HANDLE ProtocolHandle;
  // Depth of stand-in calls during which InSmm answers TRUE.
  UINTN SmmDepth;
  EFI_HANDLE SmmImages[MaxSmmImages];
  UINTN SmmImageCount;
  RecordedCallback Callbacks[MaxCallbacks];
  EFI_SMM_SYSTEM_TABLE Smst;
  EFI_CONFIGURATION_TABLE SmmConfiguration[2];
  EFI_RUNTIME_SERVICES SmmRuntime;
  EFI_RUNTIME_SERVICES DecoyRuntime;
};

SmmBaseStandIn gStandIn;

SmmBaseStandIn &FromSmmBase(EFI_SMM_BASE_PROTOCOL *This) {
  return *RecordFromInterface<SmmBaseStandIn, offsetof(SmmBaseStandIn, SmmBase)>(This);
}

bool FromSmmCopy(EFI_HANDLE Image) {
  for (UINTN Index = 0; Index < gStandIn.SmmImageCount; ++Index)
    if (gStandIn.SmmImages[Index] == Image) return true;
  return false;
}

EFI_STATUS EFIAPI SmmGetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                 UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  ++gStandIn.Control.SmmGetVariableCalls;
  return gStandIn.SystemTable->RuntimeServices->GetVariable(VariableName, VendorGuid,
                                                             Attributes, DataSize, Data);
}

EFI_STATUS EFIAPI DecoyGetVariable(const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *, VOID *) {
  ++gStandIn.Control.DecoyGetVariableCalls;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI StandInRegister(EFI_SMM_BASE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath,
                                  VOID *SourceBuffer, UINTN SourceSize, EFI_HANDLE *ImageHandle,
                                  BOOLEAN LegacyIA32Binary) {
  SmmBaseStandIn &StandIn = FromSmmBase(This);
  EFI_BOOT_SERVICES *Boot = StandIn.SystemTable->BootServices;
  TestPrint("SMMBASE Register: path=");
  TestPrintDevicePath(FilePath, Boot);
  TestPrint(" source-buffer=");
  TestPrint(SourceBuffer == nullptr ? "null" : "given");
  TestPrint(" source-size=");
  TestPrintDecimal(SourceSize);
  TestPrint(" legacy-ia32=");
  TestPrintDecimal(LegacyIA32Binary);
  TestPrint(" in-smm=");
  TestPrintDecimal(StandIn.SmmDepth > 0);
  TestPrintEnd();
  if (FilePath == nullptr && SourceBuffer == nullptr) return EFI_INVALID_PARAMETER;
  if (LegacyIA32Binary) return EFI_UNSUPPORTED;
  if (StandIn.SmmImageCount == MaxSmmImages) return EFI_OUT_OF_RESOURCES;

  EFI_HANDLE Copy = nullptr;
  EFI_STATUS Status =
      Boot->LoadImage(FALSE, StandIn.ImageHandle, FilePath, SourceBuffer, SourceSize, &Copy);
  TestPrint("SMMBASE Register: LoadImage of the SMM copy ");
  TestPrintStatus(Status);
  TestPrintEnd();
  if (EFI_ERROR(Status)) return Status;

  StandIn.SmmImages[StandIn.SmmImageCount++] = Copy;
  ++StandIn.SmmDepth;
  Status = Boot->StartImage(Copy, nullptr, nullptr);
  --StandIn.SmmDepth;
  TestPrint("SMMBASE Register: StartImage of the SMM copy ");
  TestPrintStatus(Status);
  TestPrintEnd();
  if (ImageHandle != nullptr) *ImageHandle = Copy;
  return Status;
}

EFI_STATUS EFIAPI StandInUnRegister(EFI_SMM_BASE_PROTOCOL *, EFI_HANDLE) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI StandInCommunicate(EFI_SMM_BASE_PROTOCOL *, EFI_HANDLE, VOID *, UINTN *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI StandInRegisterCallback(EFI_SMM_BASE_PROTOCOL *This, EFI_HANDLE SmmImageHandle,
                                          EFI_SMM_CALLBACK_ENTRY_POINT CallbackAddress,
                                          BOOLEAN MakeLast, BOOLEAN FloatingPointSave) {
  SmmBaseStandIn &StandIn = FromSmmBase(This);
  TestPrint("SMMBASE RegisterCallback: in-smm=");
  TestPrintDecimal(StandIn.SmmDepth > 0);
  TestPrint(" from-smm-copy=");
  TestPrintDecimal(FromSmmCopy(SmmImageHandle));
  TestPrint(" make-last=");
  TestPrintDecimal(MakeLast);
  TestPrint(" floating-point-save=");
  TestPrintDecimal(FloatingPointSave);
  TestPrintEnd();
  // Callbacks are registered from inside SMM only.
  if (StandIn.SmmDepth == 0) return EFI_UNSUPPORTED;
  if (CallbackAddress == nullptr) return EFI_INVALID_PARAMETER;
  UINTN &Count = StandIn.Control.CallbackCount;
  if (Count == MaxCallbacks) return EFI_OUT_OF_RESOURCES;
  const RecordedCallback Entry = {CallbackAddress, SmmImageHandle};
  if (MakeLast) {
    StandIn.Callbacks[Count] = Entry;
  } else {
    for (UINTN Index = Count; Index > 0; --Index) StandIn.Callbacks[Index] = StandIn.Callbacks[Index - 1];
    StandIn.Callbacks[0] = Entry;
  }
  ++Count;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI StandInInSmm(EFI_SMM_BASE_PROTOCOL *This, BOOLEAN *InSmm) {
  SmmBaseStandIn &StandIn = FromSmmBase(This);
  if (InSmm == nullptr) return EFI_INVALID_PARAMETER;
  *InSmm = StandIn.SmmDepth > 0 ? TRUE : FALSE;
  TestPrint("SMMBASE InSmm: ");
  TestPrint(*InSmm ? "TRUE" : "FALSE");
  TestPrintEnd();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI StandInAllocatePool(EFI_SMM_BASE_PROTOCOL *This, EFI_MEMORY_TYPE PoolType,
                                      UINTN Size, VOID **Buffer) {
  return FromSmmBase(This).SystemTable->BootServices->AllocatePool(PoolType, Size, Buffer);
}

EFI_STATUS EFIAPI StandInFreePool(EFI_SMM_BASE_PROTOCOL *This, VOID *Buffer) {
  return FromSmmBase(This).SystemTable->BootServices->FreePool(Buffer);
}

EFI_STATUS EFIAPI StandInGetSmstLocation(EFI_SMM_BASE_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE **Smst) {
  SmmBaseStandIn &StandIn = FromSmmBase(This);
  TestPrint("SMMBASE GetSmstLocation: in-smm=");
  TestPrintDecimal(StandIn.SmmDepth > 0);
  TestPrintEnd();
  if (Smst == nullptr) return EFI_INVALID_PARAMETER;
  // The SMM system table exists only for code inside SMM.
  if (StandIn.SmmDepth == 0) return EFI_UNSUPPORTED;
  *Smst = &StandIn.Smst;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI StandInRunCallback(SMM_STAND_IN_CONTROL *This, UINTN Index,
                                     EFI_STATUS *CallbackStatus) {
  SmmBaseStandIn &StandIn = *RecordFromInterface<SmmBaseStandIn, offsetof(SmmBaseStandIn, Control)>(This);
  if (Index >= StandIn.Control.CallbackCount || CallbackStatus == nullptr) return EFI_NOT_FOUND;
  const RecordedCallback &Callback = StandIn.Callbacks[Index];
  // An SMI that was not raised through Communicate carries no communication buffer.
  ++StandIn.SmmDepth;
  *CallbackStatus = Callback.Entry(Callback.SmmImage, nullptr, nullptr);
  --StandIn.SmmDepth;
  return EFI_SUCCESS;
}

void BuildSmmSystemTable(SmmBaseStandIn &StandIn) {
  EFI_SYSTEM_TABLE *System = StandIn.SystemTable;
  // The SMM runtime services are the firmware's own, with GetVariable counted so that
  // the test sees which table the driver calls through.
  StandIn.SmmRuntime = *System->RuntimeServices;
  StandIn.SmmRuntime.GetVariable = SmmGetVariable;
  StandIn.DecoyRuntime = *System->RuntimeServices;
  StandIn.DecoyRuntime.GetVariable = DecoyGetVariable;

  StandIn.SmmConfiguration[0] = {DecoyTableGuid, &StandIn.DecoyRuntime};
  StandIn.SmmConfiguration[1] = {gEfiSmmRuntimeServicesTableGuid, &StandIn.SmmRuntime};

  EFI_SMM_SYSTEM_TABLE &Smst = StandIn.Smst;
  Smst.Hdr.Signature = SmstSignature;
  Smst.Hdr.HeaderSize = sizeof(EFI_SMM_SYSTEM_TABLE);
  Smst.SmmFirmwareVendor = System->FirmwareVendor;
  Smst.SmmFirmwareRevision = System->FirmwareRevision;
  Smst.CurrentlyExecutingCpu = 0;
  Smst.NumberOfCpus = 1;
  Smst.NumberOfTableEntries = 2;
  Smst.SmmConfigurationTable = StandIn.SmmConfiguration;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI SmmBaseStandInEntry(EFI_HANDLE ImageHandle,
                                                 EFI_SYSTEM_TABLE *SystemTable) {
  TestConsoleInit(SystemTable);
  // Dispatched by the DXE core from a firmware volume: no console is connected yet.
  if (TestImageFromFirmwareVolume(ImageHandle, SystemTable)) TestConsoleUseSerial();
  SmmBaseStandIn &StandIn = gStandIn;
  StandIn.Signature = StandInSignature;
  StandIn.SystemTable = SystemTable;
  StandIn.ImageHandle = ImageHandle;
  StandIn.SmmBase = {StandInRegister,       StandInUnRegister, StandInCommunicate,
                     StandInRegisterCallback, StandInInSmm,    StandInAllocatePool,
                     StandInFreePool,       StandInGetSmstLocation};
  StandIn.Control.Signature = SmmStandInControlSignature;
  StandIn.Control.RunCallback = StandInRunCallback;
  BuildSmmSystemTable(StandIn);

  EFI_BOOT_SERVICES *Boot = SystemTable->BootServices;
  EFI_STATUS Status = Boot->InstallProtocolInterface(&StandIn.ProtocolHandle,
                                                     &gEfiSmmBaseProtocolGuid,
                                                     EFI_NATIVE_INTERFACE, &StandIn.SmmBase);
  if (!EFI_ERROR(Status))
    Status = Boot->InstallProtocolInterface(&StandIn.ProtocolHandle, &gSmmStandInControlGuid,
                                            EFI_NATIVE_INTERFACE, &StandIn.Control);
  TestPrint("SMMBASE stand-in installed: ");
  TestPrintStatus(Status);
  TestPrintEnd();
  return Status;
}
