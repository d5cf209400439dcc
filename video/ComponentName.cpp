// The video driver's component name: "BIOS[INT10] Video Driver" in English, no names
// for controllers.
#include "ComponentName.h"

namespace {

constexpr UINTN LanguageCodeLength = 3;

// Compares the three letters of a language code. Stops at the first difference or the
// first NUL of either string, so a Language shorter than a code is never read past.
bool SameLanguageCode(const CHAR8 *First, const CHAR8 *Second) {
  for (UINTN I = 0; I < LanguageCodeLength; ++I)
    if (First[I] != Second[I] || First[I] == '\0') return false;
  return true;
}

bool IsSupportedLanguage(const CHAR8 *Language, const CHAR8 *SupportedLanguages) {
  // A run of three-letter codes without separators; a code cut short by the NUL ends it.
  for (const CHAR8 *Code = SupportedLanguages; Code[0] != '\0'; Code += LanguageCodeLength) {
    if (SameLanguageCode(Code, Language)) return true;
    if (Code[1] == '\0' || Code[2] == '\0') return false;
  }
  return false;
}

}  // namespace

const DriverNameEntry VideoDriverNameTable[] = {
    {"eng", u"BIOS[INT10] Video Driver"},
    {nullptr, nullptr},
};

const EFI_COMPONENT_NAME_PROTOCOL VideoComponentName = {.GetDriverName = VideoGetDriverName,
                                                        .GetControllerName = VideoGetControllerName,
                                                        .SupportedLanguages = "eng"};

EFI_STATUS GetDriverNameForLanguage(const CHAR8 *Language, const CHAR8 *SupportedLanguages,
                                    const DriverNameEntry *Table, const CHAR16 **Name) {
  if (Language == nullptr || Name == nullptr) return EFI_INVALID_PARAMETER;
  if (SupportedLanguages == nullptr || SupportedLanguages[0] == '\0' || Table == nullptr)
    return EFI_UNSUPPORTED;
  if (!IsSupportedLanguage(Language, SupportedLanguages)) return EFI_UNSUPPORTED;
  for (const DriverNameEntry *Row = Table; Row->Language != nullptr; ++Row) {
    if (SameLanguageCode(Row->Language, Language)) {
      *Name = Row->Name;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI VideoGetDriverName(EFI_COMPONENT_NAME_PROTOCOL *, const CHAR8 *Language,
                                     const CHAR16 **DriverName) {
  return GetDriverNameForLanguage(Language, VideoComponentName.SupportedLanguages,
                                  VideoDriverNameTable, DriverName);
}

// The driver gives no names to the controllers it manages or to their children.
EFI_STATUS EFIAPI VideoGetControllerName(EFI_COMPONENT_NAME_PROTOCOL *, EFI_HANDLE, EFI_HANDLE,
                                         const CHAR8 *, const CHAR16 **) {
  return EFI_UNSUPPORTED;
}
