#include "Support.h"

ServiceGlobals gServiceGlobals;

void InitializeServiceGlobals(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  if (gServiceGlobals.SystemTable != nullptr) return;
  gServiceGlobals.SystemTable = SystemTable;
  gServiceGlobals.BootServices = SystemTable->BootServices;
  gServiceGlobals.RuntimeServices = SystemTable->RuntimeServices;
  gServiceGlobals.ImageHandle = ImageHandle;
}

VOID *AllocateBootPool(UINTN Size) {
  VOID *Buffer = nullptr;
  // The status is not passed on: a failed allocation leaves the result null.
  (void)AllocatePoolBuffer(Size, &Buffer);
  return Buffer;
}

EFI_STATUS AllocatePoolBuffer(UINTN Size, VOID **Buffer) {
  return BootServices()->AllocatePool(EfiBootServicesData, Size, Buffer);
}

EFI_STATUS AllocateZeroedPool(UINTN Size, VOID **Buffer) {
  EFI_STATUS Status = AllocatePoolBuffer(Size, Buffer);
  if (EFI_ERROR(Status)) {
    *Buffer = nullptr;
    return Status;
  }
  ZeroMem(*Buffer, Size);
  return EFI_SUCCESS;
}

void ZeroMem(VOID *Buffer, UINTN Size) { BootServices()->SetMem(Buffer, Size, 0); }

void CopyMem(VOID *Destination, const VOID *Source, UINTN Length) {
  BootServices()->CopyMem(Destination, Source, Length);
}

void FreePoolIfAny(VOID *Buffer) {
  if (Buffer != nullptr) (void)BootServices()->FreePool(Buffer);
}
