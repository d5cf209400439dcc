#include "Support.h"

extern "C" EFI_STATUS EFIAPI VideoDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  InitializeServiceGlobals(ImageHandle, SystemTable);
  return EFI_SUCCESS;
}
