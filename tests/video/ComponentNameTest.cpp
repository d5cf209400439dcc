// The video driver's component name, asked the way a shell's "drivers" command asks.
#include <cstring>
#include <memory>
#include <string>

#include "ComponentName.h"
#include "VideoBindingFixture.h"

namespace video_binding {
namespace {

const std::u16string DriverName = u"BIOS[INT10] Video Driver";

// A language string in a heap block of exactly its own size, so that a read past its
// NUL is caught by the address sanitizer.
std::unique_ptr<CHAR8[]> Exact(const char *Text) {
  const size_t Size = std::strlen(Text) + 1;
  auto Copy = std::make_unique<CHAR8[]>(Size);
  std::memcpy(Copy.get(), Text, Size);
  return Copy;
}

class ComponentNameTest : public VideoBindingFixture {
 protected:
  void SetUp() override {
    VideoBindingFixture::SetUp();
    ASSERT_EQ(RunEntry(), EFI_SUCCESS);
    Name = static_cast<EFI_COMPONENT_NAME_PROTOCOL *>(
        Sim.Handles().Interface(Image, gEfiComponentNameProtocolGuid));
    ASSERT_NE(Name, nullptr);
  }
  EFI_COMPONENT_NAME_PROTOCOL *Name = nullptr;
};

TEST_F(ComponentNameTest, GetDriverNameComparesThreeLettersOfLanguage) {
  struct {
    const char *Language;  // null: a null Language
    EFI_STATUS Expected;
  } Cases[] = {
      {"eng", EFI_SUCCESS},     {"engl", EFI_SUCCESS},    {"eng-GB", EFI_SUCCESS},
      {"fra", EFI_UNSUPPORTED}, {"ENG", EFI_UNSUPPORTED}, {"enx", EFI_UNSUPPORTED},
      {"en", EFI_UNSUPPORTED},  {"e", EFI_UNSUPPORTED},   {"", EFI_UNSUPPORTED},
      {nullptr, EFI_INVALID_PARAMETER},
  };
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Language != nullptr ? Case.Language : "(null)");
    auto Language = Case.Language != nullptr ? Exact(Case.Language) : nullptr;
    const CHAR16 *Result = nullptr;
    EXPECT_EQ(Name->GetDriverName(Name, Language.get(), &Result), Case.Expected);
    if (Case.Expected == EFI_SUCCESS) {
      ASSERT_NE(Result, nullptr);
      EXPECT_EQ(std::u16string(Result), DriverName);
    }
  }
}

TEST_F(ComponentNameTest, GetDriverNameWithoutAPlaceForTheNameIsAnInvalidParameter) {
  EXPECT_EQ(Name->GetDriverName(Name, "eng", nullptr), EFI_INVALID_PARAMETER);
}

TEST_F(ComponentNameTest, GetControllerNameNamesNothing) {
  EFI_HANDLE SomeHandle = Image;
  const CHAR16 *Result = nullptr;
  struct {
    const char *Case;
    EFI_HANDLE Controller;
    EFI_HANDLE Child;
    const CHAR8 *Language;
    const CHAR16 **Out;
  } Cases[] = {
      {"eng, controller", SomeHandle, nullptr, "eng", &Result},
      {"eng, controller and child", SomeHandle, SomeHandle, "eng", &Result},
      {"fra", SomeHandle, nullptr, "fra", &Result},
      {"all null", nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto &Case : Cases)
    EXPECT_EQ(Name->GetControllerName(Name, Case.Controller, Case.Child, Case.Language, Case.Out),
              EFI_UNSUPPORTED)
        << Case.Case;
  EXPECT_EQ(Result, nullptr);
}

// The lookup itself, with tables other than the driver's own.
TEST(GetDriverNameForLanguage, NeedsTheLanguageSupportedAndARowForIt) {
  const DriverNameEntry EnglishOnly[] = {{"eng", u"English"}, {nullptr, nullptr}};
  const DriverNameEntry Both[] = {{"fra", u"Francais"}, {"eng", u"English"}, {nullptr, nullptr}};
  struct {
    const char *Case;
    const CHAR8 *Language;
    const CHAR8 *Supported;
    const DriverNameEntry *Table;
    EFI_STATUS Expected;
    const CHAR16 *Name;
  } Cases[] = {
      {"second supported code", "eng", "fraeng", EnglishOnly, EFI_SUCCESS, u"English"},
      {"second table row", "eng", "fraeng", Both, EFI_SUCCESS, u"English"},
      {"first table row", "fra", "fraeng", Both, EFI_SUCCESS, u"Francais"},
      {"supported but no row", "fra", "engfra", EnglishOnly, EFI_UNSUPPORTED, nullptr},
      {"row but not supported", "fra", "eng", Both, EFI_UNSUPPORTED, nullptr},
      {"null supported languages", "eng", nullptr, Both, EFI_UNSUPPORTED, nullptr},
      {"empty supported languages", "eng", "", Both, EFI_UNSUPPORTED, nullptr},
      {"null table", "eng", "eng", nullptr, EFI_UNSUPPORTED, nullptr},
      {"null language before anything else", nullptr, nullptr, nullptr, EFI_INVALID_PARAMETER, nullptr},
  };
  for (const auto &Case : Cases) {
    const CHAR16 *Result = nullptr;
    EXPECT_EQ(GetDriverNameForLanguage(Case.Language, Case.Supported, Case.Table, &Result), Case.Expected)
        << Case.Case;
    if (Case.Name != nullptr) {
      ASSERT_NE(Result, nullptr) << Case.Case;
      EXPECT_EQ(std::u16string(Result), std::u16string(Case.Name)) << Case.Case;
    }
  }
}

TEST(GetDriverNameForLanguage, NameIsTheTablesOwnString) {
  const CHAR16 *Result = nullptr;
  ASSERT_EQ(GetDriverNameForLanguage("eng", "eng", VideoDriverNameTable, &Result), EFI_SUCCESS);
  EXPECT_EQ(Result, VideoDriverNameTable[0].Name);
}

}  // namespace
}  // namespace video_binding
