// SetMode of the VGA mini port: the two text screens the console can ask for, both set
// up through the video BIOS (mode 3 with the memory kept, then the ROM font whose cell
// height gives the row count).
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

struct MiniPortTextMode {
  UINT8 FontLoad;
};

// Indexed by mini-port mode number.
constexpr MiniPortTextMode MiniPortTextModes[] = {
    {LoadRomFont8x16},  // 0: 80x25
    {LoadRomFont8x8},   // 1: 80x50
};
constexpr UINTN MiniPortTextModeCount = sizeof(MiniPortTextModes) / sizeof(MiniPortTextModes[0]);
static_assert(MiniPortTextModeCount == 2);

}  // namespace

EFI_STATUS EFIAPI MiniPortSetMode(EFI_VGA_MINI_PORT_PROTOCOL *This, UINTN ModeNumber) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  if (ModeNumber >= This->MaxMode || ModeNumber >= MiniPortTextModeCount) return EFI_UNSUPPORTED;

  VideoDevice *Device = DeviceFromMiniPort(This);

  (void)RequestVgaBios(Device, MakeAx(VgaBiosSetVideoMode, ColourTextMode | KeepVideoMemory), 0);
  // BL the font block.
  const UINT8 FontLoad = MiniPortTextModes[ModeNumber].FontLoad;
  (void)RequestVgaBios(Device, MakeAx(VgaBiosCharacterGenerator, FontLoad), FontBlock0);

  return EFI_SUCCESS;
}
