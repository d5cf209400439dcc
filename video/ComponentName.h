// The video driver's component name (ComponentName.cpp): its name in each language it
// offers, and none for the controllers it manages.
#pragma once
#include "Protocol/DriverBinding.h"

// One row per language, ended by a row whose Language is null.
struct DriverNameEntry {
  const CHAR8 *Language;  // three-letter ISO 639-2 code
  const CHAR16 *Name;
};

// Read-only: nothing changes the published instance.
extern const EFI_COMPONENT_NAME_PROTOCOL VideoComponentName;
extern const DriverNameEntry VideoDriverNameTable[];

EFI_STATUS EFIAPI VideoGetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language,
                                     const CHAR16 **DriverName);
EFI_STATUS EFIAPI VideoGetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This,
                                         EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                                         const CHAR8 *Language, const CHAR16 **ControllerName);
// The row of Table for Language, when SupportedLanguages lists it.
EFI_STATUS GetDriverNameForLanguage(const CHAR8 *Language, const CHAR8 *SupportedLanguages,
                                    const DriverNameEntry *Table, const CHAR16 **Name);
