// The image's record of the firmware service tables, and the pool and memory helpers that go
// through the boot services.
#include "Support.h"

ServiceGlobals gServiceGlobals;

void InitializeServiceGlobals(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (gServiceGlobals.SystemTable != nullptr) return;
  gServiceGlobals.SystemTable = SystemTable;
  gServiceGlobals.BootServices = SystemTable->BootServices;
  gServiceGlobals.RuntimeServices = SystemTable->RuntimeServices;
  gServiceGlobals.ImageHandle = ImageHandle;
}

EFI_STATUS AllocatePoolBuffer(UINTN Size, BOOLEAN Zeroed, VOID **Buffer) {
  const EFI_STATUS Status = BootServices()->AllocatePool(EfiBootServicesData, Size, Buffer);
  // What a refused allocation leaves in *Buffer is not defined.
  if (EFI_ERROR(Status)) {
    *Buffer = nullptr;
    return Status;
  }
  if (Zeroed) ZeroMem(*Buffer, Size);
  return EFI_SUCCESS;
}

void ZeroMem(VOID *Buffer, UINTN Size) { BootServices()->SetMem(Buffer, Size, 0); }

void CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  BootServices()->CopyMem(Destination, Source, Length);
}

void FreePoolIfAny(VOID *Buffer) {
  if (Buffer != nullptr) (void)BootServices()->FreePool(Buffer);
}
