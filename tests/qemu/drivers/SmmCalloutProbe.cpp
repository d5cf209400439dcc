// Test-only Framework SMM driver with a planted SMM callout, never shipped: it proves
// that the firmware's check on SMM code after the lock is live. Loaded like EcEventSmm
// (its copy outside SMM has the SMM Base load it into SMRAM), its SMI callback does
// nothing until the SMI raised with SmmCalloutCommand; then it calls the boot services'
// Stall, code outside SMRAM, which the SMM page tables must stop with a page fault.
//
// Its second mode reads instead of calling: on the SMI raised with
// SmmCalloutReadFirstCommand + N it reads eight bytes of the N-th structure its copy
// kept from its entry (the table in SmmBaseShim.h) and prints them; a read the SMM page
// tables close stops there with the firmware's page-fault report.
#include "Protocol/LoadedImage.h"
#include "SmmBaseShim.h"
#include "Support.h"
#include "TestConsole.h"

namespace {

// The boot services' Stall as the copy found it at its entry: the firmware's code,
// outside SMRAM. Taken from the table then, so that the callout below is a call alone
// (the table itself lies outside SMRAM too, and its read would fault first).
decltype(EFI_BOOT_SERVICES::Stall) gStallAtEntry;

// What the copy kept from its entry, in the order of the read commands.
struct KeptStructure {
  const char *Name;
  const VOID *Address;
};
KeptStructure gKept[SmmCalloutReadCount];

void KeepStructures(EFI_SYSTEM_TABLE *SystemTable) {
  EFI_BOOT_SERVICES *Boot = SystemTable->BootServices;
  // The loaded-image record of the last image loaded: the probe's own copy outside SMM,
  // whose entry is still running (the copy inside SMM has no record of its own here).
  VOID *LoadedImage = nullptr;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (!EFI_ERROR(Boot->LocateHandleBuffer(ByProtocol, &gEfiLoadedImageProtocolGuid, nullptr, &Count,
                                          &Handles)) &&
      Count > 0) {
    (void)Boot->HandleProtocol(Handles[Count - 1], &gEfiLoadedImageProtocolGuid, &LoadedImage);
    Boot->FreePool(Handles);
  }
  VOID *BootPool = nullptr;
  VOID *RuntimePool = nullptr;
  (void)Boot->AllocatePool(EfiBootServicesData, 64, &BootPool);
  (void)Boot->AllocatePool(EfiRuntimeServicesData, 64, &RuntimePool);
  gKept[0] = {"system-table", SystemTable};
  gKept[1] = {"boot-services", Boot};
  gKept[2] = {"runtime-services", SystemTable->RuntimeServices};
  gKept[3] = {"loaded-image", LoadedImage};
  gKept[4] = {"pool-boot-services-data", BootPool};
  gKept[5] = {"pool-runtime-services-data", RuntimePool};
  TestPrint("SMMCALLOUT kept");
  for (const KeptStructure &Kept : gKept) {
    TestPrint(" ");
    TestPrint(Kept.Name);
    TestPrint("=");
    TestPrintHex(reinterpret_cast<UINT64>(Kept.Address));
  }
  TestPrintEnd();
}

void ReadKept(const KeptStructure &Kept) {
  TestPrint("SMMCALLOUT reading ");
  TestPrint(Kept.Name);
  TestPrint(" at ");
  TestPrintHex(reinterpret_cast<UINT64>(Kept.Address));
  TestPrint(" from inside SMM");
  TestPrintEnd();
  if (Kept.Address == nullptr) return;
  const UINT64 Value = *static_cast<const volatile UINT64 *>(Kept.Address);
  TestPrint("SMMCALLOUT read ");
  TestPrint(Kept.Name);
  TestPrint(": ");
  TestPrintHex(Value);
  TestPrintEnd();
}

EFI_STATUS EFIAPI CalloutCallback(EFI_HANDLE, VOID *, UINTN *) {
  const UINT8 Command = PortRead8(ApmControlPort);
  if (Command >= SmmCalloutReadFirstCommand &&
      Command < SmmCalloutReadFirstCommand + SmmCalloutReadCount) {
    ReadKept(gKept[Command - SmmCalloutReadFirstCommand]);
    return EFI_SUCCESS;
  }
  if (Command != SmmCalloutCommand) return EFI_SUCCESS;
  TestPrint("SMMCALLOUT calling Stall at ");
  TestPrintHex(reinterpret_cast<UINT64>(gStallAtEntry));
  TestPrint(" from inside SMM");
  TestPrintEnd();
  gStallAtEntry(1);
  TestPrint("SMMCALLOUT returned from outside SMRAM");
  TestPrintEnd();
  return EFI_SUCCESS;
}

EFI_STATUS RegisterCopy(EFI_SMM_BASE_PROTOCOL *SmmBase, EFI_HANDLE ImageHandle) {
  EFI_LOADED_IMAGE_PROTOCOL *Loaded = nullptr;
  EFI_STATUS Status = BootServices()->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                                     reinterpret_cast<VOID **>(&Loaded));
  if (EFI_ERROR(Status)) return Status;
  EFI_DEVICE_PATH_PROTOCOL *Device = nullptr;
  Status = BootServices()->HandleProtocol(Loaded->DeviceHandle, &gEfiDevicePathProtocolGuid,
                                          reinterpret_cast<VOID **>(&Device));
  if (EFI_ERROR(Status)) return Status;
  EFI_DEVICE_PATH_PROTOCOL *Path = AppendDevicePath(Device, Loaded->FilePath);
  if (Path == nullptr) return EFI_OUT_OF_RESOURCES;
  EFI_HANDLE Copy = nullptr;
  Status = SmmBase->Register(SmmBase, Path, nullptr, 0, &Copy, FALSE);
  FreePoolIfAny(Path);
  return Status;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI SmmCalloutProbeEntry(EFI_HANDLE ImageHandle,
                                                  EFI_SYSTEM_TABLE *SystemTable) {
  InitializeServiceGlobals(ImageHandle, SystemTable);
  TestConsoleInit(SystemTable);
  // Dispatched from the firmware volume, and inside SMM: only the UART is safe to use.
  TestConsoleUseSerial();
  EFI_SMM_BASE_PROTOCOL *SmmBase = nullptr;
  EFI_STATUS Status = BootServices()->LocateProtocol(&gEfiSmmBaseProtocolGuid, nullptr,
                                                     reinterpret_cast<VOID **>(&SmmBase));
  if (EFI_ERROR(Status)) return Status;
  BOOLEAN InSmm = FALSE;
  (void)SmmBase->InSmm(SmmBase, &InSmm);
  if (!InSmm) return RegisterCopy(SmmBase, ImageHandle);
  gStallAtEntry = SystemTable->BootServices->Stall;
  KeepStructures(SystemTable);
  Status = SmmBase->RegisterCallback(SmmBase, ImageHandle, CalloutCallback, TRUE, FALSE);
  TestPrint("SMMCALLOUT callback registered: ");
  TestPrintStatus(Status);
  TestPrintEnd();
  return Status;
}

// The SMM Base relocates the copy; this reference keeps the base-relocation directory.
extern "C" [[gnu::used]] EFI_IMAGE_ENTRY_POINT const SmmCalloutRelocatableEntry = SmmCalloutProbeEntry;
