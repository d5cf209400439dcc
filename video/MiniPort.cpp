// SetMode of the VGA mini port: the two text screens the console can ask for, both set
// up through the video BIOS (mode 3 with the memory kept, then the ROM font whose cell
// height gives the row count).
#include "VideoDevice.h"

namespace {

struct MiniPortTextMode {
  UINT8 FontLoad;
};

// Indexed by mini-port mode number.
constexpr MiniPortTextMode MiniPortTextModes[] = {
    {VgaLoadRomFont8x16},  // 0: 80x25
    {VgaLoadRomFont8x8},   // 1: 80x50
};
constexpr UINTN MiniPortTextModeCount = sizeof(MiniPortTextModes) / sizeof(MiniPortTextModes[0]);
static_assert(MiniPortTextModeCount == 2);

}  // namespace

EFI_STATUS EFIAPI MiniPortSetMode(EFI_VGA_MINI_PORT_PROTOCOL *This, UINTN ModeNumber) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  if (ModeNumber >= This->MaxMode || ModeNumber >= MiniPortTextModeCount) return EFI_UNSUPPORTED;

  VideoDevice *Device = DeviceFromMiniPort(This);

  // Video memory is kept as it is: the console decides when the screen is cleared.
  (void)RequestVgaBios(Device, MakeAx(VgaBiosSetVideoMode, VgaModeColourText80x25 | VgaKeepVideoMemory),
                       0);
  // BL the font block.
  const UINT8 FontLoad = MiniPortTextModes[ModeNumber].FontLoad;
  (void)RequestVgaBios(Device, MakeAx(VgaBiosCharacterGenerator, FontLoad), VgaFontBlock0);

  return EFI_SUCCESS;
}
