// Model of a VGA adapter in colour text mode: the text buffer at 0xB8000, the CRT
// controller's cursor registers behind ports 0x3D4/0x3D5, and the video BIOS services
// that set text mode 3 (AH=00) and load the ROM fonts that fix the row count (AH=11).
// Written from the IBM VGA register documentation and the INT 10h interface.
//
// The model claims the whole 0xB0000-0xBFFFF window (monochrome and colour text areas)
// so that any access outside the visible screen still lands here and is recorded as
// stray; a text console must never produce one.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "MemoryBus.h"
#include "PortBus.h"
#include "VgaPlanes.h"
#include "VideoBios.h"

namespace sim {

class Platform;

class VgaTextScreen : public MemoryDevice, public PortDevice {
 public:
  static constexpr EFI_PHYSICAL_ADDRESS WindowBase = 0xB0000;
  static constexpr UINT64 WindowLength = 0x10000;
  static constexpr EFI_PHYSICAL_ADDRESS TextBufferBase = 0xB8000;
  static constexpr UINT64 TextBufferLength = 0x8000;  // 32 KiB of colour text memory
  static constexpr UINT16 CrtcIndexPort = 0x3D4;
  static constexpr UINT16 CrtcDataPort = 0x3D5;
  static constexpr UINT16 PowerOnCell = 0x0720;  // what a mode set clears to

  // CRT controller registers the model gives meaning to.
  enum : UINT8 {
    CursorStart = 0x0A,  // bits 0-4 first scan line, bit 5 cursor disabled
    CursorEnd = 0x0B,
    CursorLocationHigh = 0x0E,
    CursorLocationLow = 0x0F,
  };

  VgaTextScreen(MemoryBus &Memory, PortBus &Ports);
  // Claims on the platform's buses.
  explicit VgaTextScreen(Platform &P);
  ~VgaTextScreen() override;
  VgaTextScreen(const VgaTextScreen &) = delete;
  VgaTextScreen &operator=(const VgaTextScreen &) = delete;

  // Registers the text-mode services on a video BIOS: AH=00 (AL 0x03 text mode 3,
  // bit 7 set keeps video memory; other modes leave text mode), AH=11 with AL 0x11,
  // 0x12, 0x14 (ROM 8x14, 8x8, 8x16 font into a block, rows recomputed) and AX=1130h
  // (font information: CX the character height, DL the rows minus one). The handlers
  // are removed again when the screen is destroyed.
  //
  // The adapter's graphics controller and sequencer live in GraphicsController (which
  // claims their ports): a mode set programs them too, as the BIOS does with the whole
  // register set of the mode, mode 3's table for text and the graphics bit of
  // Miscellaneous for any other mode. A request the BIOS does not answer changes none.
  void AnswerVideoBios(VideoBios &Bios, VgaPlanes &GraphicsController);

  // ---- State as the hardware holds it.
  bool InTextMode() const { return TextMode; }
  UINT8 VideoMode() const { return Mode; }
  UINT8 FontHeight() const { return CharacterHeight; }
  UINTN Columns() const { return 80; }
  UINTN Rows() const;
  UINT16 Cell(UINTN Column, UINTN Row) const;
  UINT8 Glyph(UINTN Column, UINTN Row) const { return static_cast<UINT8>(Cell(Column, Row)); }
  UINT8 Attribute(UINTN Column, UINTN Row) const { return static_cast<UINT8>(Cell(Column, Row) >> 8); }
  UINT8 CrtcRegister(UINT8 Index) const { return Crtc[Index]; }
  UINT8 CrtcIndex() const { return Index; }
  UINT16 CursorLocation() const;
  UINTN CursorColumn() const { return CursorLocation() % Columns(); }
  UINTN CursorRow() const { return CursorLocation() / Columns(); }
  bool CursorEnabled() const { return (Crtc[CursorStart] & 0x20) == 0; }

  // Fills the visible screen (test arrangement, not recorded as accesses).
  void Fill(UINT16 CellValue);
  void Put(UINTN Column, UINTN Row, UINT16 CellValue);

  // ---- Pictures. Glyphs are shown as the code page 437 character ROM draws them,
  // as UTF-8 (0xC9 as "╔", 0x3F as "?", 0x00 as a space). Each row loses its trailing
  // spaces and the picture its trailing empty rows, so an expected screen is written as
  // just the lines that hold something, joined by '\n'.
  std::string Text() const;
  std::vector<std::string> TextLines() const;  // every row, trailing spaces removed
  // One character per cell from Legend (attribute -> character), '?' for an attribute
  // not in it; trimmed like Text() where the character is a space.
  std::string Attributes(const std::map<UINT8, char> &Legend) const;
  static std::string GlyphToUtf8(UINT8 Glyph);

  // ---- What the adapter saw.
  struct CrtcWrite {
    UINT8 Index;
    UINT8 Value;
    bool operator==(const CrtcWrite &) const = default;
  };
  // Every value written to a CRT controller register, in order.
  const std::vector<CrtcWrite> &CrtcWrites() const { return CrtcLog; }
  void ClearCrtcWrites() { CrtcLog.clear(); }

  // Accesses to the window that fall (wholly or partly) outside the visible screen of
  // the current geometry, and writes made while the adapter is not in text mode.
  const std::vector<MemoryAccess> &StrayAccesses() const { return Stray; }
  UINTN CellWrites() const { return BufferWrites; }  // writes inside the screen
  UINTN CellReads() const { return BufferReads; }

  // MemoryDevice / PortDevice.
  UINT64 MemoryRead(EFI_PHYSICAL_ADDRESS Address, UINT8 Width) override;
  void MemoryWrite(EFI_PHYSICAL_ADDRESS Address, UINT8 Width, UINT64 Value) override;
  UINT32 PortRead(UINT16 Port, UINT8 Width) override;
  void PortWrite(UINT16 Port, UINT8 Width, UINT32 Value) override;

 private:
  bool InsideScreen(EFI_PHYSICAL_ADDRESS Address, UINT8 Width) const;
  void WriteCrtc(UINT8 Value);
  void SetVideoMode(UINT8 Al);
  void LoadRomFont(UINT8 Al);
  void AnswerFontInformation(EFI_IA32_REGISTER_SET &Regs) const;

  MemoryBus *Memory;
  PortBus *Ports;
  VideoBios *Bios = nullptr;
  VgaPlanes *Registers = nullptr;
  std::vector<UINT8> Window;  // the 64 KiB at WindowBase
  UINT8 Crtc[256] = {};
  UINT8 Index = 0;
  bool TextMode = true;
  UINT8 Mode = 0x03;
  UINT8 CharacterHeight = 16;
  std::vector<CrtcWrite> CrtcLog;
  std::vector<MemoryAccess> Stray;
  UINTN BufferWrites = 0;
  UINTN BufferReads = 0;
};

}  // namespace sim
