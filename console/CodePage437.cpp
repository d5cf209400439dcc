// The characters firmware screens draw frames, bars and arrows with, mapped to their
// code page 437 glyphs in the VGA character ROM.
#include "TextConsole.h"

namespace {
// ASCII fallbacks.
constexpr UINT8 Hyphen = 0x2D;
constexpr UINT8 Bar = 0x7C;
constexpr UINT8 Slash = 0x2F;
constexpr UINT8 Backslash = 0x5C;
constexpr UINT8 Plus = 0x2B;
constexpr UINT8 Star = 0x2A;
constexpr UINT8 Caret = 0x5E;
constexpr UINT8 Greater = 0x3E;
constexpr UINT8 SmallV = 0x76;
constexpr UINT8 Less = 0x3C;
}  // namespace

// alignas keeps the table at its entries' own alignment: the compiler would otherwise
// put an array of 16 bytes or more on a 16-byte boundary, with padding in front.
alignas(CodePageEntry) constexpr CodePageEntry CodePage437Map[CodePage437Rows + 1] = {
    // Single and double box drawing.
    {u'\u2500', 0xC4, Hyphen},
    {u'\u2502', 0xB3, Bar},
    {u'\u250C', 0xDA, Slash},
    {u'\u2510', 0xBF, Backslash},
    {u'\u2514', 0xC0, Backslash},
    {u'\u2518', 0xD9, Slash},
    {u'\u251C', 0xC3, Bar},
    {u'\u2524', 0xB4, Bar},
    {u'\u252C', 0xC2, Plus},
    {u'\u2534', 0xC1, Plus},
    {u'\u253C', 0xC5, Plus},
    {u'\u2550', 0xCD, Hyphen},
    {u'\u2551', 0xBA, Bar},
    {u'\u2552', 0xD5, Slash},
    {u'\u2553', 0xD6, Slash},
    {u'\u2554', 0xC9, Slash},
    {u'\u2555', 0xB8, Backslash},
    {u'\u2556', 0xB7, Backslash},
    {u'\u2557', 0xBB, Backslash},
    {u'\u2558', 0xD4, Backslash},
    {u'\u2559', 0xD3, Backslash},
    {u'\u255A', 0xC8, Backslash},
    {u'\u255B', 0xBE, Slash},
    {u'\u255C', 0xBD, Slash},
    {u'\u255D', 0xBC, Slash},
    {u'\u255E', 0xC6, Bar},
    {u'\u255F', 0xC7, Bar},
    {u'\u2560', 0xCC, Bar},
    {u'\u2561', 0xB5, Bar},
    {u'\u2562', 0xB6, Bar},
    {u'\u2563', 0xB9, Bar},
    {u'\u2564', 0xD1, Plus},
    {u'\u2565', 0xD2, Plus},
    {u'\u2566', 0xCB, Plus},
    {u'\u2567', 0xCF, Plus},
    {u'\u2568', 0xD0, Plus},
    {u'\u2569', 0xCA, Plus},
    {u'\u256A', 0xD8, Plus},
    {u'\u256B', 0xD7, Plus},
    {u'\u256C', 0xCE, Plus},
    // Blocks.
    {u'\u2588', 0xDB, Star},
    {u'\u2591', 0xB0, Plus},
    // Triangles.
    {u'\u25B2', 0x1E, Caret},
    {u'\u25BA', 0x10, Greater},
    {u'\u25BC', 0x1F, SmallV},
    {u'\u25C4', 0x11, Less},
    // Arrows: left and right have no arrow glyph of their own here and take < and >.
    {u'\u2190', 0x3C, Less},
    {u'\u2191', 0x18, Caret},
    {u'\u2192', 0x3E, Greater},
    {u'\u2193', 0x19, SmallV},
    {0x0000, 0x00, 0x00},
};

namespace {
constexpr bool MapIsWellFormed() {
  for (UINTN Row = 0; Row < CodePage437Rows; ++Row) {
    if (CodePage437Map[Row].UnicodeChar == 0) return false;
    for (UINTN Other = Row + 1; Other < CodePage437Rows; ++Other)
      if (CodePage437Map[Other].UnicodeChar == CodePage437Map[Row].UnicodeChar) return false;
  }
  return CodePage437Map[CodePage437Rows].UnicodeChar == 0;
}
}  // namespace
static_assert(sizeof(CodePage437Map) / sizeof(CodePage437Map[0]) == CodePage437Rows + 1);
static_assert(MapIsWellFormed(), "50 distinct codes, then the end row");

BOOLEAN LookupCodePage(CHAR16 Char, UINT8 *Glyph, UINT8 *Ascii) {
  // Every code of the map lies in the box/block/shape range 0x25xx or the arrows at 0x21xx.
  const UINT8 HighByte = static_cast<UINT8>(Char >> 8);
  if (HighByte != 0x25 && HighByte != 0x21) return FALSE;

  for (const CodePageEntry *Entry = CodePage437Map; Entry->UnicodeChar != 0; ++Entry) {
    if (Entry->UnicodeChar != Char) continue;
    if (Glyph != nullptr) *Glyph = Entry->Glyph;
    if (Ascii != nullptr) *Ascii = Entry->AsciiFallback;
    return TRUE;
  }
  return FALSE;
}
