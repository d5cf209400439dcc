#include "VgaTextScreen.h"

#include <gtest/gtest.h>

#include "Platform.h"

namespace sim {

namespace {

// The VGA character ROM's code page 437, as Unicode (UTF-8). 0x00 and 0xFF draw blank.
const char *const CodePage437[256] = {
    " ", "☺", "☻", "♥", "♦", "♣", "♠", "•", "◘", "○", "◙", "♂", "♀", "♪", "♫", "☼",
    "►", "◄", "↕", "‼", "¶", "§", "▬", "↨", "↑", "↓", "→", "←", "∟", "↔", "▲", "▼",
    " ", "!", "\"", "#", "$", "%", "&", "'", "(", ")", "*", "+", ",", "-", ".", "/",
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", ":", ";", "<", "=", ">", "?",
    "@", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O",
    "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z", "[", "\\", "]", "^", "_",
    "`", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o",
    "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "{", "|", "}", "~", "⌂",
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å",
    "É", "æ", "Æ", "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ",
    "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º", "¿", "⌐", "¬", "½", "¼", "¡", "«", "»",
    "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐",
    "└", "┴", "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧",
    "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫", "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀",
    "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞", "φ", "ε", "∩",
    "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", " ",
};

// Scan lines of the displayed text area in the 400-line text modes.
constexpr UINTN TextScanLines = 400;

enum : UINT8 { BiosSetVideoMode = 0x00, BiosCharacterGenerator = 0x11 };
constexpr UINT8 FontInformation = 0x30;  // AL of AH=11h: get font information
constexpr UINT8 KeepMemoryBit = 0x80;

void TrimTrailingSpaces(std::string &Line) {
  while (!Line.empty() && Line.back() == ' ') Line.pop_back();
}

std::string JoinWithoutTrailingEmptyLines(std::vector<std::string> Lines) {
  while (!Lines.empty() && Lines.back().empty()) Lines.pop_back();
  std::string Joined;
  for (UINTN I = 0; I < Lines.size(); ++I) {
    if (I != 0) Joined += '\n';
    Joined += Lines[I];
  }
  return Joined;
}

}  // namespace

VgaTextScreen::VgaTextScreen(MemoryBus &MemoryModel, PortBus &PortModel)
    : Memory(&MemoryModel), Ports(&PortModel), Window(WindowLength, 0) {
  Memory->Claim(WindowBase, WindowLength, this);
  Ports->Claim(CrtcIndexPort, CrtcDataPort, this);
  Fill(PowerOnCell);
  Crtc[CursorStart] = 0x0D;
  Crtc[CursorEnd] = 0x0E;
}

VgaTextScreen::VgaTextScreen(Platform &P) : VgaTextScreen(P.Memory(), P.Ports()) {}

VgaTextScreen::~VgaTextScreen() {
  if (Bios != nullptr) {
    Bios->ClearHandler(BiosSetVideoMode);
    Bios->ClearHandler(BiosCharacterGenerator);
  }
  Ports->Release(this);
  Memory->Release(this);
}

void VgaTextScreen::AnswerVideoBios(VideoBios &B, VgaPlanes &GraphicsController) {
  Bios = &B;
  Registers = &GraphicsController;
  Bios->SetHandler(BiosSetVideoMode, [this](EFI_IA32_REGISTER_SET &Regs) { SetVideoMode(Regs.H.AL); });
  Bios->SetHandler(BiosCharacterGenerator, [this](EFI_IA32_REGISTER_SET &Regs) {
    if (Regs.H.AL == FontInformation)
      AnswerFontInformation(Regs);
    else
      LoadRomFont(Regs.H.AL);
  });
}

void VgaTextScreen::AnswerFontInformation(EFI_IA32_REGISTER_SET &Regs) const {
  // CX the character height in scan lines, DL the rows on screen minus one, ES:BP the
  // font that BH names; the model has no font tables and points at none.
  Regs.X.CX = CharacterHeight;
  Regs.H.DL = static_cast<UINT8>(Rows() - 1);
  Regs.X.ES = 0;
  Regs.X.BP = 0;
}

void VgaTextScreen::SetVideoMode(UINT8 Al) {
  const UINT8 Requested = Al & 0x7F;
  Mode = Requested;
  TextMode = Requested == 0x03;
  if (!TextMode) {
    Registers->SetOtherGraphicsMode();
    return;
  }
  Registers->SetTextMode3();
  // Mode 3 comes up with the 8x16 font: 25 rows, a two-line underline cursor at home.
  CharacterHeight = 16;
  Crtc[CursorStart] = 0x0D;
  Crtc[CursorEnd] = 0x0E;
  Crtc[CursorLocationHigh] = 0;
  Crtc[CursorLocationLow] = 0;
  if ((Al & KeepMemoryBit) == 0) {
    for (UINT64 Offset = 0; Offset < TextBufferLength; Offset += 2) {
      Window[TextBufferBase - WindowBase + Offset] = static_cast<UINT8>(PowerOnCell);
      Window[TextBufferBase - WindowBase + Offset + 1] = static_cast<UINT8>(PowerOnCell >> 8);
    }
  }
}

void VgaTextScreen::LoadRomFont(UINT8 Al) {
  // Only the "load and recompute the rows" forms change the geometry; the plain loads
  // (AL 0x01/0x02/0x04) replace glyph shapes alone.
  UINT8 Height = 0;
  switch (Al) {
    case 0x11: Height = 14; break;
    case 0x12: Height = 8; break;
    case 0x14: Height = 16; break;
    default: return;
  }
  if (!TextMode) return;
  CharacterHeight = Height;
  // The BIOS fits the cursor to the new cell: its last two scan lines.
  Crtc[CursorStart] = static_cast<UINT8>(Height - 2);
  Crtc[CursorEnd] = static_cast<UINT8>(Height - 1);
}

UINTN VgaTextScreen::Rows() const { return TextScanLines / CharacterHeight; }

UINT16 VgaTextScreen::Cell(UINTN Column, UINTN Row) const {
  const UINT64 Offset = TextBufferBase - WindowBase + (Row * Columns() + Column) * 2;
  if (Offset + 1 >= Window.size()) {
    ADD_FAILURE() << "cell (" << Column << ", " << Row << ") lies outside the text buffer";
    return 0;
  }
  return static_cast<UINT16>(Window[Offset] | (Window[Offset + 1] << 8));
}

UINT16 VgaTextScreen::CursorLocation() const {
  return static_cast<UINT16>((Crtc[CursorLocationHigh] << 8) | Crtc[CursorLocationLow]);
}

void VgaTextScreen::Fill(UINT16 CellValue) {
  for (UINTN Row = 0; Row < Rows(); ++Row)
    for (UINTN Column = 0; Column < Columns(); ++Column) Put(Column, Row, CellValue);
}

void VgaTextScreen::Put(UINTN Column, UINTN Row, UINT16 CellValue) {
  const UINT64 Offset = TextBufferBase - WindowBase + (Row * Columns() + Column) * 2;
  Window.at(Offset) = static_cast<UINT8>(CellValue);
  Window.at(Offset + 1) = static_cast<UINT8>(CellValue >> 8);
}

std::string VgaTextScreen::GlyphToUtf8(UINT8 Glyph) { return CodePage437[Glyph]; }

std::vector<std::string> VgaTextScreen::TextLines() const {
  std::vector<std::string> Lines;
  for (UINTN Row = 0; Row < Rows(); ++Row) {
    std::string Line;
    for (UINTN Column = 0; Column < Columns(); ++Column) Line += GlyphToUtf8(Glyph(Column, Row));
    TrimTrailingSpaces(Line);
    Lines.push_back(std::move(Line));
  }
  return Lines;
}

std::string VgaTextScreen::Text() const { return JoinWithoutTrailingEmptyLines(TextLines()); }

std::string VgaTextScreen::Attributes(const std::map<UINT8, char> &Legend) const {
  std::vector<std::string> Lines;
  for (UINTN Row = 0; Row < Rows(); ++Row) {
    std::string Line;
    for (UINTN Column = 0; Column < Columns(); ++Column) {
      auto It = Legend.find(Attribute(Column, Row));
      Line += It == Legend.end() ? '?' : It->second;
    }
    TrimTrailingSpaces(Line);
    Lines.push_back(std::move(Line));
  }
  return JoinWithoutTrailingEmptyLines(std::move(Lines));
}

bool VgaTextScreen::InsideScreen(EFI_PHYSICAL_ADDRESS Address, UINT8 Width) const {
  const EFI_PHYSICAL_ADDRESS End = TextBufferBase + Columns() * Rows() * 2;
  return TextMode && Address >= TextBufferBase && Address + Width <= End;
}

UINT64 VgaTextScreen::MemoryRead(EFI_PHYSICAL_ADDRESS Address, UINT8 Width) {
  if (InsideScreen(Address, Width))
    ++BufferReads;
  else
    Stray.push_back({Address, Width, false, 0});
  UINT64 Value = 0;
  for (UINT8 I = 0; I < Width; ++I) {
    const UINT64 Offset = Address - WindowBase + I;
    const UINT8 Byte = Offset < Window.size() ? Window[Offset] : 0xFF;
    Value |= static_cast<UINT64>(Byte) << (8 * I);
  }
  return Value;
}

void VgaTextScreen::MemoryWrite(EFI_PHYSICAL_ADDRESS Address, UINT8 Width, UINT64 Value) {
  if (InsideScreen(Address, Width))
    ++BufferWrites;
  else
    Stray.push_back({Address, Width, true, Value});
  for (UINT8 I = 0; I < Width; ++I) {
    const UINT64 Offset = Address - WindowBase + I;
    if (Offset < Window.size()) Window[Offset] = static_cast<UINT8>(Value >> (8 * I));
  }
}

UINT32 VgaTextScreen::PortRead(UINT16 Port, UINT8 Width) {
  UINT32 Value = Port == CrtcIndexPort ? Index : Crtc[Index];
  // A 16-bit read of the index port takes the data port as its high byte.
  if (Port == CrtcIndexPort && Width >= 2) Value |= static_cast<UINT32>(Crtc[Index]) << 8;
  return Value;
}

void VgaTextScreen::PortWrite(UINT16 Port, UINT8 Width, UINT32 Value) {
  if (Port == CrtcIndexPort) {
    Index = static_cast<UINT8>(Value);
    // OUT DX, AX to the index port writes the index and then the data port.
    if (Width >= 2) WriteCrtc(static_cast<UINT8>(Value >> 8));
    return;
  }
  WriteCrtc(static_cast<UINT8>(Value));
}

void VgaTextScreen::WriteCrtc(UINT8 Value) {
  Crtc[Index] = Value;
  CrtcLog.push_back({Index, Value});
}

}  // namespace sim
