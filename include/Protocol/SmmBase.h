// Framework SMM Base protocol and SMM system table, written from the Framework SMM
// core interface specification.
#pragma once
#include "Uefi/SystemTable.h"

struct EFI_SMM_BASE_PROTOCOL;
struct EFI_SMM_SYSTEM_TABLE;

using EFI_SMM_CALLBACK_ENTRY_POINT = EFI_STATUS(EFIAPI *)(EFI_HANDLE SmmImageHandle,
                                                          VOID *CommunicationBuffer,
                                                          UINTN *SourceSize);

struct EFI_SMM_BASE_PROTOCOL {
  EFI_STATUS(EFIAPI *Register)
  (EFI_SMM_BASE_PROTOCOL *This, EFI_DEVICE_PATH_PROTOCOL *FilePath, VOID *SourceBuffer,
   UINTN SourceSize, EFI_HANDLE *ImageHandle, BOOLEAN LegacyIA32Binary);
  EFI_STATUS(EFIAPI *UnRegister)(EFI_SMM_BASE_PROTOCOL *This, EFI_HANDLE ImageHandle);
  EFI_STATUS(EFIAPI *Communicate)
  (EFI_SMM_BASE_PROTOCOL *This, EFI_HANDLE ImageHandle, VOID *CommunicationBuffer,
   UINTN *SourceSize);
  EFI_STATUS(EFIAPI *RegisterCallback)
  (EFI_SMM_BASE_PROTOCOL *This, EFI_HANDLE SmmImageHandle,
   EFI_SMM_CALLBACK_ENTRY_POINT CallbackAddress, BOOLEAN MakeLast, BOOLEAN FloatingPointSave);
  EFI_STATUS(EFIAPI *InSmm)(EFI_SMM_BASE_PROTOCOL *This, BOOLEAN *InSmm);
  EFI_STATUS(EFIAPI *SmmAllocatePool)
  (EFI_SMM_BASE_PROTOCOL *This, EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
  EFI_STATUS(EFIAPI *SmmFreePool)(EFI_SMM_BASE_PROTOCOL *This, VOID *Buffer);
  EFI_STATUS(EFIAPI *GetSmstLocation)(EFI_SMM_BASE_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE **Smst);
};
static_assert(offsetof(EFI_SMM_BASE_PROTOCOL, RegisterCallback) == 24);
static_assert(offsetof(EFI_SMM_BASE_PROTOCOL, GetSmstLocation) == 56);
static_assert(sizeof(EFI_SMM_BASE_PROTOCOL) == 64);

struct EFI_SMM_IO_ACCESS {
  VOID *Read;
  VOID *Write;
};

struct EFI_SMM_CPU_IO_INTERFACE {
  EFI_SMM_IO_ACCESS Mem;
  EFI_SMM_IO_ACCESS Io;
};

struct EFI_SMM_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  VOID *SmmInstallConfigurationTable;
  EFI_GUID EfiSmmCpuIoGuid;
  EFI_SMM_CPU_IO_INTERFACE SmmIo;
  VOID *SmmAllocatePool;
  VOID *SmmFreePool;
  VOID *SmmAllocatePages;
  VOID *SmmFreePages;
  VOID *SmmStartupThisAp;
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  VOID *CpuSaveState;
  VOID *CpuOptionalFloatingPointState;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *SmmConfigurationTable;
};
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, EfiSmmCpuIoGuid) == 48);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, NumberOfTableEntries) == 168);
static_assert(offsetof(EFI_SMM_SYSTEM_TABLE, SmmConfigurationTable) == 176);
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE) == 184);

inline constexpr EFI_GUID gEfiSmmBaseProtocolGuid = {
    0x1390954D, 0xDA95, 0x4227, {0x93, 0x28, 0x72, 0x82, 0xC2, 0x17, 0xDA, 0xA8}};
// Configuration-table entry of the SMM system table: runtime services callable in SMM.
inline constexpr EFI_GUID gEfiSmmRuntimeServicesTableGuid = {
    0x395C33FE, 0x287F, 0x413E, {0xA0, 0x55, 0x80, 0x88, 0xC0, 0xE1, 0xD4, 0x3E}};
