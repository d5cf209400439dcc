// Firmware volume protocol (the PI specification, volume 3): reading one section of a
// file in a firmware volume. Only what the test-only SMM Base reads files with.
#pragma once
#include "Uefi/SystemTable.h"

inline constexpr UINT8 EFI_SECTION_PE32 = 0x10;

struct EFI_FIRMWARE_VOLUME2_PROTOCOL {
  VOID *GetVolumeAttributes;
  VOID *SetVolumeAttributes;
  VOID *ReadFile;
  // With *Buffer null the volume allocates the buffer from pool; the caller frees it.
  EFI_STATUS(EFIAPI *ReadSection)
  (const EFI_FIRMWARE_VOLUME2_PROTOCOL *This, const EFI_GUID *NameGuid, UINT8 SectionType,
   UINTN SectionInstance, VOID **Buffer, UINTN *BufferSize, UINT32 *AuthenticationStatus);
  VOID *WriteFile;
  VOID *GetNextFile;
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
  VOID *GetInfo;
  VOID *SetInfo;
};
static_assert(offsetof(EFI_FIRMWARE_VOLUME2_PROTOCOL, ReadSection) == 24);
static_assert(sizeof(EFI_FIRMWARE_VOLUME2_PROTOCOL) == 80);

inline constexpr EFI_GUID gEfiFirmwareVolume2ProtocolGuid = {
    0x220E73B6, 0x6BDB, 0x4413, {0x84, 0x05, 0xB9, 0x74, 0xB1, 0x08, 0x61, 0x9A}};

// Media device path node of a file in a firmware volume: the node header, then the
// file's name.
inline constexpr UINT8 MEDIA_PIWG_FW_FILE_DP = 0x06;
