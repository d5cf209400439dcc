// Loading a PE32+ image into memory the caller provides: headers and sections copied to
// their offsets, the rest cleared, base relocations applied. For the test-only SMM Base,
// which loads Framework SMM drivers into SMRAM pages.
#pragma once
#include "Uefi/Base.h"

struct PE_IMAGE_INFO {
  UINT64 PreferredBase;
  UINT32 SizeOfImage;
  UINT32 SizeOfHeaders;
  UINT32 EntryPointRva;
};

// EFI_UNSUPPORTED for anything but an x64 PE32+ image whose headers and sections lie
// within the File bytes.
EFI_STATUS PeImageInspect(const UINT8 *File, UINTN FileSize, PE_IMAGE_INFO *Info);
// Destination holds Info->SizeOfImage bytes. EFI_UNSUPPORTED for a relocation of a kind
// other than 64-bit absolute (or padding) or one outside the image.
EFI_STATUS PeImageLoad(const UINT8 *File, UINTN FileSize, const PE_IMAGE_INFO &Info,
                       UINT8 *Destination);
