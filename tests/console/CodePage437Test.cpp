// The code page 437 map as firmware screens need it, checked row by row against the
// reference list of box-drawing, block, shape and arrow characters.
#include <gtest/gtest.h>

#include "TextConsole.h"

namespace {

// One expected map entry: the Unicode code, the glyph byte the screen shows for it and the
// one-character fallback, compared field by field with CodePage437Map.
struct Row {
  CHAR16 Unicode;
  UINT8 Glyph;
  char Fallback;
};

// Order matters: the first test compares this table with the map index by index, so rows must
// follow the map's own order.
constexpr Row Reference[] = {
    {0x2500, 0xC4, '-'},  {0x2502, 0xB3, '|'},  {0x250C, 0xDA, '/'},  {0x2510, 0xBF, '\\'},
    {0x2514, 0xC0, '\\'}, {0x2518, 0xD9, '/'},  {0x251C, 0xC3, '|'},  {0x2524, 0xB4, '|'},
    {0x252C, 0xC2, '+'},  {0x2534, 0xC1, '+'},  {0x253C, 0xC5, '+'},  {0x2550, 0xCD, '-'},
    {0x2551, 0xBA, '|'},  {0x2552, 0xD5, '/'},  {0x2553, 0xD6, '/'},  {0x2554, 0xC9, '/'},
    {0x2555, 0xB8, '\\'}, {0x2556, 0xB7, '\\'}, {0x2557, 0xBB, '\\'}, {0x2558, 0xD4, '\\'},
    {0x2559, 0xD3, '\\'}, {0x255A, 0xC8, '\\'}, {0x255B, 0xBE, '/'},  {0x255C, 0xBD, '/'},
    {0x255D, 0xBC, '/'},  {0x255E, 0xC6, '|'},  {0x255F, 0xC7, '|'},  {0x2560, 0xCC, '|'},
    {0x2561, 0xB5, '|'},  {0x2562, 0xB6, '|'},  {0x2563, 0xB9, '|'},  {0x2564, 0xD1, '+'},
    {0x2565, 0xD2, '+'},  {0x2566, 0xCB, '+'},  {0x2567, 0xCF, '+'},  {0x2568, 0xD0, '+'},
    {0x2569, 0xCA, '+'},  {0x256A, 0xD8, '+'},  {0x256B, 0xD7, '+'},  {0x256C, 0xCE, '+'},
    {0x2588, 0xDB, '*'},  {0x2591, 0xB0, '+'},  {0x25B2, 0x1E, '^'},  {0x25BA, 0x10, '>'},
    {0x25BC, 0x1F, 'v'},  {0x25C4, 0x11, '<'},  {0x2190, 0x3C, '<'},  {0x2191, 0x18, '^'},
    {0x2192, 0x3E, '>'},  {0x2193, 0x19, 'v'},
};
// Pins the table at 50 rows, so a row added or dropped here fails to compile instead of silently
// shifting the index-by-index comparison.
static_assert(sizeof(Reference) / sizeof(Reference[0]) == 50);

TEST(CodePage437Test, MapHoldsTheReferenceRowsInOrderThenTheEndRow) {
  for (UINTN I = 0; I < CodePage437Rows; ++I) {
    EXPECT_EQ(CodePage437Map[I].UnicodeChar, Reference[I].Unicode) << "row " << I;
    EXPECT_EQ(CodePage437Map[I].Glyph, Reference[I].Glyph) << "row " << I;
    // Fallback is a char; the cast compares it as the unsigned byte the map stores in
    // AsciiFallback.
    EXPECT_EQ(CodePage437Map[I].AsciiFallback, static_cast<UINT8>(Reference[I].Fallback))
        << "row " << I;
  }
  // The map holds one entry past its counted rows, with UnicodeChar 0, marking its end.
  EXPECT_EQ(CodePage437Map[CodePage437Rows].UnicodeChar, 0);
}

TEST(CodePage437Test, LookupGivesGlyphAndFallbackOfEveryRow) {
  for (const Row &R : Reference) {
    UINT8 Glyph = 0, Ascii = 0;
    // The unary plus prints the CHAR16 as a number, so with std::hex a failure names the code, for
    // example U+2500.
    EXPECT_EQ(LookupCodePage(R.Unicode, &Glyph, &Ascii), TRUE) << std::hex << "U+" << +R.Unicode;
    EXPECT_EQ(Glyph, R.Glyph) << std::hex << "U+" << +R.Unicode;
    EXPECT_EQ(Ascii, static_cast<UINT8>(R.Fallback)) << std::hex << "U+" << +R.Unicode;
    // Either output may be left out.
    UINT8 Only = 0;
    // Either output pointer may be null on its own; the lookup still returns TRUE and fills the
    // other one.
    EXPECT_EQ(LookupCodePage(R.Unicode, &Only, nullptr), TRUE);
    EXPECT_EQ(Only, R.Glyph);
    EXPECT_EQ(LookupCodePage(R.Unicode, nullptr, &Only), TRUE);
    EXPECT_EQ(Only, static_cast<UINT8>(R.Fallback));
    EXPECT_EQ(LookupCodePage(R.Unicode, nullptr, nullptr), TRUE);
  }
}

TEST(CodePage437Test, CodesWithoutARowAreNotFoundAndOutputsStayUntouched) {
  // In the searched ranges but not in the map; outside them; the end row's own code.
  const CHAR16 Missing[] = {0x2580, 0x2501, 0x2194, 0x21FF, 0x2100, 0x0141, 0x0009, 0x0041,
                            0x00C4, 0x3E00, 0x0000, 0xFFFF};
  for (CHAR16 Code : Missing) {
    // Sentinel values that a miss must leave untouched, showing that LookupCodePage writes neither
    // output when it returns FALSE.
    UINT8 Glyph = 0xAA, Ascii = 0xBB;
    EXPECT_EQ(LookupCodePage(Code, &Glyph, &Ascii), FALSE) << std::hex << "U+" << +Code;
    EXPECT_EQ(Glyph, 0xAA) << std::hex << "U+" << +Code;
    EXPECT_EQ(Ascii, 0xBB) << std::hex << "U+" << +Code;
  }
}

}  // namespace
