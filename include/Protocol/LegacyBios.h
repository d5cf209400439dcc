// Legacy BIOS protocol of the compatibility support module, with the real-mode
// register set, written from the Framework CSM specification.
#pragma once
#include "Uefi/SystemTable.h"

struct EFI_DWORD_REGS {
  UINT32 EAX, EBX, ECX, EDX, ESI, EDI;
  UINT32 EFlags;
  UINT16 ES, CS, SS, DS, FS, GS;
  UINT32 EBP, ESP;
};

struct EFI_WORD_REGS {
  UINT16 AX, ReservedAX;
  UINT16 BX, ReservedBX;
  UINT16 CX, ReservedCX;
  UINT16 DX, ReservedDX;
  UINT16 SI, ReservedSI;
  UINT16 DI, ReservedDI;
  UINT16 Flags, ReservedFlags;
  UINT16 ES, CS, SS, DS, FS, GS;
  UINT16 BP, ReservedBP;
  UINT16 SP, ReservedSP;
};

struct EFI_BYTE_REGS {
  UINT8 AL, AH;
  UINT16 ReservedAX;
  UINT8 BL, BH;
  UINT16 ReservedBX;
  UINT8 CL, CH;
  UINT16 ReservedCX;
  UINT8 DL, DH;
  UINT16 ReservedDX;
};

union EFI_IA32_REGISTER_SET {
  EFI_DWORD_REGS E;
  EFI_WORD_REGS X;
  EFI_BYTE_REGS H;
};
static_assert(sizeof(EFI_DWORD_REGS) == 48 && sizeof(EFI_WORD_REGS) == 48);
static_assert(sizeof(EFI_IA32_REGISTER_SET) == 48);
static_assert(offsetof(EFI_DWORD_REGS, EDI) == 20);
static_assert(offsetof(EFI_DWORD_REGS, EFlags) == 24);
static_assert(offsetof(EFI_DWORD_REGS, ES) == 28);
static_assert(offsetof(EFI_DWORD_REGS, EBP) == 40);
static_assert(offsetof(EFI_WORD_REGS, BX) == 4);
static_assert(offsetof(EFI_WORD_REGS, DI) == 20);
static_assert(offsetof(EFI_WORD_REGS, ES) == 28);
static_assert(offsetof(EFI_BYTE_REGS, AH) == 1);
static_assert(offsetof(EFI_BYTE_REGS, BL) == 4);

struct EFI_LEGACY_BIOS_PROTOCOL;

struct EFI_LEGACY_BIOS_PROTOCOL {
  BOOLEAN(EFIAPI *Int86)
  (EFI_LEGACY_BIOS_PROTOCOL *This, UINT8 BiosInt, EFI_IA32_REGISTER_SET *Regs);
  BOOLEAN(EFIAPI *FarCall86)
  (EFI_LEGACY_BIOS_PROTOCOL *This, UINT16 Segment, UINT16 Offset, EFI_IA32_REGISTER_SET *Regs,
   VOID *Stack, UINTN StackSize);
  EFI_STATUS(EFIAPI *CheckPciRom)
  (EFI_LEGACY_BIOS_PROTOCOL *This, EFI_HANDLE PciHandle, VOID **RomImage, UINTN *RomSize,
   UINTN *Flags);
  EFI_STATUS(EFIAPI *InstallPciRom)
  (EFI_LEGACY_BIOS_PROTOCOL *This, EFI_HANDLE PciHandle, VOID **RomImage, UINTN *Flags,
   UINT8 *DiskStart, UINT8 *DiskEnd, VOID **RomShadowAddress, UINT32 *ShadowedRomSize);
  EFI_STATUS(EFIAPI *LegacyBoot)
  (EFI_LEGACY_BIOS_PROTOCOL *This, VOID *BootOption, UINT32 LoadOptionsSize, VOID *LoadOptions);
  EFI_STATUS(EFIAPI *UpdateKeyboardLedStatus)(EFI_LEGACY_BIOS_PROTOCOL *This, UINT8 Leds);
  EFI_STATUS(EFIAPI *GetBbsInfo)
  (EFI_LEGACY_BIOS_PROTOCOL *This, UINT16 *HddCount, VOID **HddInfo, UINT16 *BbsCount,
   VOID **BbsTable);
  EFI_STATUS(EFIAPI *ShadowAllLegacyOproms)(EFI_LEGACY_BIOS_PROTOCOL *This);
  EFI_STATUS(EFIAPI *PrepareToBootEfi)
  (EFI_LEGACY_BIOS_PROTOCOL *This, UINT16 *BbsCount, VOID **BbsTable);
  EFI_STATUS(EFIAPI *GetLegacyRegion)
  (EFI_LEGACY_BIOS_PROTOCOL *This, UINTN LegacyMemorySize, UINTN Region, UINTN Alignment,
   VOID **LegacyMemoryAddress);
  EFI_STATUS(EFIAPI *CopyLegacyRegion)
  (EFI_LEGACY_BIOS_PROTOCOL *This, UINTN LegacyMemorySize, VOID *LegacyMemoryAddress,
   VOID *LegacyMemorySourceAddress);
  EFI_STATUS(EFIAPI *BootUnconventionalDevice)
  (EFI_LEGACY_BIOS_PROTOCOL *This, UINT32 Attributes, UINT32 BbsEntry, VOID *BeerData,
   VOID *ServiceAreaData);
};
static_assert(offsetof(EFI_LEGACY_BIOS_PROTOCOL, CheckPciRom) == 16);
static_assert(offsetof(EFI_LEGACY_BIOS_PROTOCOL, InstallPciRom) == 24);
static_assert(sizeof(EFI_LEGACY_BIOS_PROTOCOL) == 96);

inline constexpr EFI_GUID gEfiLegacyBiosProtocolGuid = {
    0xDB9A1E3D, 0x45CB, 0x4ABB, {0x85, 0x3B, 0xE5, 0x38, 0x7F, 0xDB, 0x2E, 0x2D}};
