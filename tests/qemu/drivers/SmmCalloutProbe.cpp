// Test-only Framework SMM driver with a planted SMM callout, never shipped: it proves
// that the firmware's check on SMM code after the lock is live. Loaded like EcEventSmm
// (its copy outside SMM has the SMM Base load it into SMRAM), its SMI callback does
// nothing until the SMI raised with SmmCalloutCommand; then it calls the boot services'
// Stall, code outside SMRAM, which the SMM page tables must stop with a page fault.
#include "Protocol/LoadedImage.h"
#include "SmmBaseShim.h"
#include "Support.h"
#include "TestConsole.h"

namespace {

// The boot services as the copy was given them at its entry: the table is the SMM
// Base's copy in SMRAM, the code it points to is the firmware's, outside SMRAM.
EFI_BOOT_SERVICES *gBootAtEntry;

EFI_STATUS EFIAPI CalloutCallback(EFI_HANDLE, VOID *, UINTN *) {
  if (PortRead8(ApmControlPort) != SmmCalloutCommand) return EFI_SUCCESS;
  TestPrint("SMMCALLOUT calling Stall at ");
  TestPrintHex(reinterpret_cast<UINT64>(gBootAtEntry->Stall));
  TestPrint(" from inside SMM");
  TestPrintEnd();
  gBootAtEntry->Stall(1);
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
  gBootAtEntry = SystemTable->BootServices;
  Status = SmmBase->RegisterCallback(SmmBase, ImageHandle, CalloutCallback, TRUE, FALSE);
  TestPrint("SMMCALLOUT callback registered: ");
  TestPrintStatus(Status);
  TestPrintEnd();
  return Status;
}

// The SMM Base relocates the copy; this reference keeps the base-relocation directory.
extern "C" [[gnu::used]] EFI_IMAGE_ENTRY_POINT const SmmCalloutRelocatableEntry = SmmCalloutProbeEntry;
