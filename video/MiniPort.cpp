// SetMode of the VGA mini port: the two text screens the console can ask for, both set
// up through the video BIOS (mode 3 with the memory kept, then the ROM font whose cell
// height gives the row count, confirmed by the BIOS where it is not mode 3's own).
#include "VideoDevice.h"

namespace {

enum VgaBiosFunction : UINT8 {
  VgaBiosSetVideoMode = 0x00,
  VgaBiosCharacterGenerator = 0x11,
};

// AL of a set-video-mode request: mode 3 (80x25 colour text); bit 7 tells the BIOS to
// keep video memory as it is, so the console decides when the screen is cleared.
constexpr UINT8 ColourTextMode = 0x03;
constexpr UINT8 KeepVideoMemory = 0x80;

// AL of a character-generator request: load a ROM font into a block and recompute the
// screen's rows from its cell height.
enum VgaFontLoad : UINT8 {
  LoadRomFont8x8 = 0x12,   // 8-pixel cells: 50 rows
  LoadRomFont8x16 = 0x14,  // 16-pixel cells: 25 rows
};
constexpr UINT8 FontBlock0 = 0x00;
// AL of the character-generator request that reports the font in use: CX its cell
// height, DL the rows on screen minus one, ES:BP the font table that BH names.
constexpr UINT8 GetFontInformation = 0x30;
constexpr UINT16 FontOfVector1F = 0x0000;  // BH 0: ES:BP the table of vector 1Fh, not used

struct MiniPortTextMode {
  UINT8 FontLoad;
  // The rows the BIOS must report after the font load; 0 where the font is the one
  // mode 3 comes up with, so that the screen keeps mode 3's 25 rows either way.
  UINT8 ConfirmedRows;
};

// Indexed by mini-port mode number.
constexpr MiniPortTextMode MiniPortTextModes[] = {
    {LoadRomFont8x16, 0},  // 0: 80x25
    {LoadRomFont8x8, 50},  // 1: 80x50
};
constexpr UINTN MiniPortTextModeCount = sizeof(MiniPortTextModes) / sizeof(MiniPortTextModes[0]);
static_assert(MiniPortTextModeCount == 2);

// The rows of the text screen as the BIOS reports them.
UINTN ReportedRows(VideoDevice *Device) {
  Int10Registers Regs;
  StartRequest(Regs, MakeAx(VgaBiosCharacterGenerator, GetFontInformation), FontOfVector1F);
  CallVideoBios(Device, Regs);
  return Regs.H.DL + 1u;
}

}  // namespace

EFI_STATUS EFIAPI MiniPortSetMode(EFI_VGA_MINI_PORT_PROTOCOL *This, UINTN ModeNumber) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  if (ModeNumber >= This->MaxMode || ModeNumber >= MiniPortTextModeCount) return EFI_UNSUPPORTED;

  VideoDevice *Device = DeviceFromMiniPort(This);

  const MiniPortTextMode &Mode = MiniPortTextModes[ModeNumber];
  (void)RequestVgaBios(Device, MakeAx(VgaBiosSetVideoMode, ColourTextMode | KeepVideoMemory), 0);
  // BL the font block.
  (void)RequestVgaBios(Device, MakeAx(VgaBiosCharacterGenerator, Mode.FontLoad), FontBlock0);

  // The font load reports nothing back, and a BIOS without the font keeps mode 3's 25
  // rows, below which the console would write rows nobody sees: ask how many rows the
  // screen has now. Otherwise the screen goes back to the 8x16 font, the 80x25 that the
  // caller keeps when the switch fails.
  if (Mode.ConfirmedRows == 0 || ReportedRows(Device) == Mode.ConfirmedRows) return EFI_SUCCESS;
  (void)RequestVgaBios(Device, MakeAx(VgaBiosCharacterGenerator, LoadRomFont8x16), FontBlock0);
  return EFI_DEVICE_ERROR;
}
