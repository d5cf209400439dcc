// The SMM part of the test-only Framework SMM Base, dispatched by the firmware's PI SMM
// core into SMRAM. What a Framework SMM driver's copy finds inside SMM at SMI time lives
// here, in SMRAM: the Framework SMM Base instance that answers inside SMM, the Framework
// SMM system table, and the SMM runtime-services table whose GetVariable reads through
// the firmware's SMM variable service. One root SMI handler runs the recorded callbacks
// on every SMI.
//
// The copy runs its entry point before the SMM lock, while boot services still work,
// and is started as a Framework SMM core starts it: with the firmware's own system
// table, outside SMRAM. Its lookup of the SMM Base through those boot services finds
// the DXE part's instance, which passes the calls made during the entry on to this
// part's instance (the SMM part points the DXE part at it for that time only): InSmm
// answers TRUE and GetSmstLocation gives the system table in SMRAM. So a pointer the
// copy keeps from its entry points where the firmware put it, and a read of it at SMI
// time meets the firmware's SMM page tables as it would on a real platform.
//
// Reports on COM1 ("SMMSHIM ..."), written straight to the UART: the load of each copy,
// each Framework call served during a copy's entry, and on the report SMI how many times
// each callback ran.
#include "PeImageLoader.h"
#include "SmmBaseShim.h"
#include "Support.h"
#include "TestConsole.h"

namespace {

constexpr UINT64 SmstSignature = 0x54534D53ULL;  // "SMST"
constexpr UINTN MaxCallbacks = 4;
constexpr UINTN MaxCopies = 4;
constexpr UINTN PageSize = 4096;

struct RecordedCallback {
  EFI_SMM_CALLBACK_ENTRY_POINT Entry;
  EFI_HANDLE Image;
  UINT64 Runs;
};

// A copy's handle is the address of its record.
struct SmmCopy {
  EFI_GUID File;
  UINT64 Base;
  UINT64 Pages;
};

struct ShimSmm {
  EFI_SMM_SYSTEM_TABLE2 *Pi;
  EFI_SMM_VARIABLE_PROTOCOL *Variable;
  // What a copy is started with: the firmware's own system table.
  EFI_SYSTEM_TABLE *FirmwareSystemTable;
  EFI_HANDLE Handlers[2];
  EFI_HANDLE ReadyHandle;
  EFI_SMM_BASE_PROTOCOL SmmBase;
  EFI_SMM_SYSTEM_TABLE Smst;
  EFI_CONFIGURATION_TABLE SmmConfiguration[1];
  EFI_RUNTIME_SERVICES SmmRuntime;
  RecordedCallback Callbacks[MaxCallbacks];
  UINTN CallbackCount;
  SmmCopy Copies[MaxCopies];
  UINTN CopyCount;
  bool Suspended;
  UINT64 Smis;
  UINT64 GetVariableCalls;
};

ShimSmm gShim;

bool IsCopy(EFI_HANDLE Image) {
  for (UINTN Index = 0; Index < gShim.CopyCount; ++Index)
    if (Image == &gShim.Copies[Index]) return true;
  return false;
}

// ---- the SMM runtime-services table -------------------------------------------------

EFI_STATUS EFIAPI SmmGetVariable(const CHAR16 *VariableName, const EFI_GUID *VendorGuid,
                                 UINT32 *Attributes, UINTN *DataSize, VOID *Data) {
  ++gShim.GetVariableCalls;
  if (gShim.Variable == nullptr) return EFI_NOT_FOUND;
  return gShim.Variable->SmmGetVariable(VariableName, VendorGuid, Attributes, DataSize, Data);
}

// Every other runtime service refuses inside SMM: the firmware's own would run outside
// SMRAM.
template <typename Service>
struct Refused;
template <typename... Arguments>
struct Refused<EFI_STATUS(EFIAPI *)(Arguments...)> {
  static EFI_STATUS EFIAPI Call(Arguments...) { return EFI_UNSUPPORTED; }
};
template <typename... Arguments>
struct Refused<VOID(EFIAPI *)(Arguments...)> {
  static VOID EFIAPI Call(Arguments...) {}
};
template <typename Service>
void Refuse(Service &Entry) {
  Entry = &Refused<Service>::Call;
}

void BuildRuntimeTable(EFI_RUNTIME_SERVICES &Table, const EFI_RUNTIME_SERVICES &Firmware) {
  Table.Hdr = Firmware.Hdr;
  Refuse(Table.GetTime);
  Refuse(Table.SetTime);
  Refuse(Table.GetWakeupTime);
  Refuse(Table.SetWakeupTime);
  Refuse(Table.SetVirtualAddressMap);
  Refuse(Table.ConvertPointer);
  Table.GetVariable = SmmGetVariable;
  Refuse(Table.GetNextVariableName);
  Refuse(Table.SetVariable);
  Refuse(Table.GetNextHighMonotonicCount);
  Refuse(Table.ResetSystem);
  Refuse(Table.UpdateCapsule);
  Refuse(Table.QueryCapsuleCapabilities);
  Refuse(Table.QueryVariableInfo);
}

// ---- the Framework SMM Base inside SMM ----------------------------------------------

EFI_STATUS EFIAPI InsideRegister(EFI_SMM_BASE_PROTOCOL *, EFI_DEVICE_PATH_PROTOCOL *, VOID *,
                                 UINTN, EFI_HANDLE *, BOOLEAN) {
  TestPrint("SMMSHIM Register from inside SMM: refused");
  TestPrintEnd();
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI InsideUnRegister(EFI_SMM_BASE_PROTOCOL *, EFI_HANDLE) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI InsideCommunicate(EFI_SMM_BASE_PROTOCOL *, EFI_HANDLE, VOID *, UINTN *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI InsideRegisterCallback(EFI_SMM_BASE_PROTOCOL *, EFI_HANDLE SmmImageHandle,
                                         EFI_SMM_CALLBACK_ENTRY_POINT CallbackAddress,
                                         BOOLEAN MakeLast, BOOLEAN FloatingPointSave) {
  TestPrint("SMMSHIM RegisterCallback: from-smm-copy=");
  TestPrintDecimal(IsCopy(SmmImageHandle));
  TestPrint(" callback=");
  TestPrintHex(reinterpret_cast<UINT64>(CallbackAddress));
  TestPrint(" make-last=");
  TestPrintDecimal(MakeLast);
  TestPrint(" floating-point-save=");
  TestPrintDecimal(FloatingPointSave);
  TestPrintEnd();
  if (CallbackAddress == nullptr) return EFI_INVALID_PARAMETER;
  UINTN &Count = gShim.CallbackCount;
  if (Count == MaxCallbacks) return EFI_OUT_OF_RESOURCES;
  const RecordedCallback Entry = {CallbackAddress, SmmImageHandle, 0};
  if (MakeLast) {
    gShim.Callbacks[Count] = Entry;
  } else {
    for (UINTN Index = Count; Index > 0; --Index) gShim.Callbacks[Index] = gShim.Callbacks[Index - 1];
    gShim.Callbacks[0] = Entry;
  }
  ++Count;
  return EFI_SUCCESS;
}

// This instance is handed out inside SMM only.
EFI_STATUS EFIAPI InsideInSmm(EFI_SMM_BASE_PROTOCOL *, BOOLEAN *InSmm) {
  if (InSmm == nullptr) return EFI_INVALID_PARAMETER;
  *InSmm = TRUE;
  TestPrint("SMMSHIM InSmm: TRUE");
  TestPrintEnd();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI InsideAllocatePool(EFI_SMM_BASE_PROTOCOL *, EFI_MEMORY_TYPE PoolType, UINTN Size,
                                     VOID **Buffer) {
  return gShim.Pi->SmmAllocatePool(PoolType, Size, Buffer);
}

EFI_STATUS EFIAPI InsideFreePool(EFI_SMM_BASE_PROTOCOL *, VOID *Buffer) {
  return gShim.Pi->SmmFreePool(Buffer);
}

EFI_STATUS EFIAPI InsideGetSmstLocation(EFI_SMM_BASE_PROTOCOL *, EFI_SMM_SYSTEM_TABLE **Smst) {
  TestPrint("SMMSHIM GetSmstLocation: smst=");
  TestPrintHex(reinterpret_cast<UINT64>(&gShim.Smst));
  TestPrint(" runtime-table=");
  TestPrintHex(reinterpret_cast<UINT64>(&gShim.SmmRuntime));
  TestPrintEnd();
  if (Smst == nullptr) return EFI_INVALID_PARAMETER;
  *Smst = &gShim.Smst;
  return EFI_SUCCESS;
}

void BuildCopyTables(EFI_SYSTEM_TABLE *SystemTable) {
  gShim.FirmwareSystemTable = SystemTable;

  gShim.SmmBase = {InsideRegister,         InsideUnRegister, InsideCommunicate,
                   InsideRegisterCallback, InsideInSmm,      InsideAllocatePool,
                   InsideFreePool,         InsideGetSmstLocation};
  BuildRuntimeTable(gShim.SmmRuntime, *SystemTable->RuntimeServices);
  gShim.SmmConfiguration[0] = {gEfiSmmRuntimeServicesTableGuid, &gShim.SmmRuntime};
  EFI_SMM_SYSTEM_TABLE &Smst = gShim.Smst;
  Smst.Hdr.Signature = SmstSignature;
  Smst.Hdr.HeaderSize = sizeof(EFI_SMM_SYSTEM_TABLE);
  Smst.SmmFirmwareVendor = gShim.Pi->SmmFirmwareVendor;
  Smst.SmmFirmwareRevision = gShim.Pi->SmmFirmwareRevision;
  Smst.CurrentlyExecutingCpu = gShim.Pi->CurrentlyExecutingCpu;
  Smst.NumberOfCpus = gShim.Pi->NumberOfCpus;
  Smst.NumberOfTableEntries = 1;
  Smst.SmmConfigurationTable = gShim.SmmConfiguration;
}

// ---- loading a copy -----------------------------------------------------------------

void DropCallbacksOf(EFI_HANDLE Image) {
  UINTN Kept = 0;
  for (UINTN Index = 0; Index < gShim.CallbackCount; ++Index)
    if (gShim.Callbacks[Index].Image != Image) gShim.Callbacks[Kept++] = gShim.Callbacks[Index];
  gShim.CallbackCount = Kept;
}

EFI_STATUS LoadAndStart(SMM_SHIM_LOAD_MESSAGE &Message) {
  if (gShim.CopyCount == MaxCopies) return EFI_OUT_OF_RESOURCES;
  const UINT8 *File = reinterpret_cast<const UINT8 *>(Message.ImageBuffer);
  PE_IMAGE_INFO Info;
  EFI_STATUS Status = PeImageInspect(File, Message.ImageSize, &Info);
  if (EFI_ERROR(Status)) return Status;
  const UINTN Pages = (Info.SizeOfImage + PageSize - 1) / PageSize;
  EFI_PHYSICAL_ADDRESS Base = 0;
  // Code pages: the SMM page tables leave them executable.
  Status = gShim.Pi->SmmAllocatePages(AllocateAnyPages, EfiRuntimeServicesCode, Pages, &Base);
  if (EFI_ERROR(Status)) return Status;
  Status = PeImageLoad(File, Message.ImageSize, Info, reinterpret_cast<UINT8 *>(Base));
  if (EFI_ERROR(Status)) {
    gShim.Pi->SmmFreePages(Base, Pages);
    return Status;
  }
  SmmCopy &Copy = gShim.Copies[gShim.CopyCount++];
  Copy = {Message.FileName, Base, Pages};
  Message.LoadedBase = Base;
  Message.LoadedPages = Pages;
  Message.CopyHandle = reinterpret_cast<UINT64>(&Copy);

  const auto Entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(Base + Info.EntryPointRva);
  TestPrint("SMMSHIM SMM copy of FvFile(");
  TestPrintGuid(Message.FileName);
  TestPrint(") loaded at ");
  TestPrintHex(Base);
  TestPrint(" pages=");
  TestPrintDecimal(Pages);
  TestPrint(" entry=");
  TestPrintHex(reinterpret_cast<UINT64>(Entry));
  TestPrint(" shim-code=");
  TestPrintHex(reinterpret_cast<UINT64>(&LoadAndStart));
  TestPrint(" system-table=");
  TestPrintHex(reinterpret_cast<UINT64>(gShim.FirmwareSystemTable));
  TestPrint(" boot-services=");
  TestPrintHex(reinterpret_cast<UINT64>(gShim.FirmwareSystemTable->BootServices));
  TestPrintEnd();

  // Calls the copy makes on the DXE part's SMM Base come here while its entry runs.
  auto *InsideSlot = reinterpret_cast<EFI_SMM_BASE_PROTOCOL **>(Message.InsideSmmBaseSlot);
  if (InsideSlot != nullptr) *InsideSlot = &gShim.SmmBase;
  Status = Entry(&Copy, gShim.FirmwareSystemTable);
  if (InsideSlot != nullptr) *InsideSlot = nullptr;
  TestPrint("SMMSHIM SMM copy entry returned ");
  TestPrintStatus(Status);
  TestPrintEnd();
  if (EFI_ERROR(Status)) {
    // A copy that failed leaves nothing behind: no callback runs into freed pages.
    DropCallbacksOf(&Copy);
    gShim.Pi->SmmFreePages(Base, Pages);
    --gShim.CopyCount;
  }
  return Status;
}

// Registered under the load message's GUID; the firmware calls it with a pointer into
// the DXE part's buffer.
EFI_STATUS EFIAPI LoadHandler(EFI_HANDLE, const VOID *, VOID *CommBuffer, UINTN *CommBufferSize) {
  if (CommBuffer == nullptr || CommBufferSize == nullptr ||
      *CommBufferSize < sizeof(SMM_SHIM_LOAD_MESSAGE))
    return EFI_SUCCESS;
  SMM_SHIM_LOAD_MESSAGE &Message = *static_cast<SMM_SHIM_LOAD_MESSAGE *>(CommBuffer);
  Message.Status = LoadAndStart(Message);
  return EFI_SUCCESS;
}

// ---- every SMI -----------------------------------------------------------------------

void Report() {
  TestPrint("SMMSHIM report smis=");
  TestPrintDecimal(gShim.Smis);
  TestPrint(" smm-getvariable=");
  TestPrintDecimal(gShim.GetVariableCalls);
  TestPrint(" callbacks=");
  TestPrintDecimal(gShim.CallbackCount);
  for (UINTN Index = 0; Index < gShim.CallbackCount; ++Index) {
    TestPrint(" #");
    TestPrintDecimal(Index);
    TestPrint("=");
    TestPrintHex(reinterpret_cast<UINT64>(gShim.Callbacks[Index].Entry));
    TestPrint(":");
    TestPrintDecimal(gShim.Callbacks[Index].Runs);
  }
  TestPrintEnd();
}

EFI_STATUS EFIAPI RootHandler(EFI_HANDLE, const VOID *, VOID *, UINTN *) {
  ++gShim.Smis;
  switch (PortRead8(ApmControlPort)) {
    case SmmShimReportCommand:
      Report();
      break;
    case SmmShimSuspendCommand:
      gShim.Suspended = true;
      break;
    case SmmShimResumeCommand:
      gShim.Suspended = false;
      break;
    default:
      break;
  }
  if (!gShim.Suspended) {
    for (UINTN Index = 0; Index < gShim.CallbackCount; ++Index) {
      RecordedCallback &Callback = gShim.Callbacks[Index];
      ++Callback.Runs;
      // An SMI that did not come through Communicate carries no communication buffer.
      (void)Callback.Entry(Callback.Image, nullptr, nullptr);
    }
  }
  // The firmware's own root handlers still run after this one.
  return EFI_WARN_INTERRUPT_SOURCE_QUIESCED;
}

EFI_STATUS Start(EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *Boot = SystemTable->BootServices;
  EFI_SMM_BASE2_PROTOCOL *SmmBase2 = nullptr;
  EFI_STATUS Status = Boot->LocateProtocol(&gEfiSmmBase2ProtocolGuid, nullptr,
                                           reinterpret_cast<VOID **>(&SmmBase2));
  if (EFI_ERROR(Status)) return Status;
  BOOLEAN InSmram = FALSE;
  (void)SmmBase2->InSmm(SmmBase2, &InSmram);
  Status = SmmBase2->GetSmstLocation(SmmBase2, &gShim.Pi);
  if (EFI_ERROR(Status)) return Status;
  // Without the variable service GetVariable answers EFI_NOT_FOUND.
  (void)gShim.Pi->SmmLocateProtocol(&gEfiSmmVariableProtocolGuid, nullptr,
                                    reinterpret_cast<VOID **>(&gShim.Variable));
  BuildCopyTables(SystemTable);

  Status = gShim.Pi->SmiHandlerRegister(LoadHandler, &gSmmShimLoadMessageGuid, &gShim.Handlers[0]);
  if (EFI_ERROR(Status)) return Status;
  Status = gShim.Pi->SmiHandlerRegister(RootHandler, nullptr, &gShim.Handlers[1]);
  if (!EFI_ERROR(Status)) {
    Status = Boot->InstallProtocolInterface(&gShim.ReadyHandle, &gSmmShimReadyGuid,
                                            EFI_NATIVE_INTERFACE, nullptr);
    if (EFI_ERROR(Status)) gShim.Pi->SmiHandlerUnRegister(gShim.Handlers[1]);
  }
  if (EFI_ERROR(Status)) gShim.Pi->SmiHandlerUnRegister(gShim.Handlers[0]);

  TestPrint("SMMSHIM SMM part: in-smm=");
  TestPrintDecimal(InSmram);
  TestPrint(" pi-smst=");
  TestPrintHex(reinterpret_cast<UINT64>(gShim.Pi));
  TestPrint(" code=");
  TestPrintHex(reinterpret_cast<UINT64>(&RootHandler));
  TestPrint(" variable-service=");
  TestPrint(gShim.Variable != nullptr ? "found" : "absent");
  TestPrint(" handlers ");
  TestPrintStatus(Status);
  TestPrintEnd();
  return Status;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI SmmBaseShimSmmEntry(EFI_HANDLE ImageHandle,
                                                 EFI_SYSTEM_TABLE *SystemTable) {
  (void)ImageHandle;
  TestConsoleInit(SystemTable);
  // Inside SMM only the UART itself may be used, never the console's protocols.
  TestConsoleUseSerial();
  return Start(SystemTable);
}
