// SetMode of the VGA mini port: the two text screens the console can ask for, both set
// up through the video BIOS (mode 3 with the memory kept, confirmed by the adapter's
// graphics controller, then the ROM font whose cell height gives the row count,
// confirmed by the BIOS where it is not mode 3's own).
#include "Int10Request.h"
#include "VgaAccess.h"

namespace {

struct MiniPortTextMode {
  VgaFontLoad FontLoad;
  // The rows the BIOS must report after the font load; 0 where the font is the one
  // mode 3 comes up with, so that the screen keeps mode 3's 25 rows either way.
  UINT8 ConfirmedRows;
};

// Indexed by mini-port mode number.
constexpr MiniPortTextMode MiniPortTextModes[] = {
    {VgaLoadRomFont8x16, 0},  // 0: 80x25
    {VgaLoadRomFont8x8, 50},  // 1: 80x50
};
constexpr UINTN MiniPortTextModeCount = sizeof(MiniPortTextModes) / sizeof(MiniPortTextModes[0]);
static_assert(MiniPortTextModeCount == 2);

}  // namespace

const EFI_VGA_MINI_PORT_PROTOCOL VgaMiniPortInstance = {
    .SetMode = MiniPortSetMode,
    .VgaMemoryOffset = VgaColourTextWindow,
    .CrtcAddressRegisterOffset = VgaCrtcIndexPort,
    .CrtcDataRegisterOffset = VgaCrtcDataPort,
    // Absolute addresses and ports: the legacy ranges are not behind any BAR.
    .VgaMemoryBar = EFI_PCI_IO_PASS_THROUGH_BAR,
    .CrtcAddressRegisterBar = EFI_PCI_IO_PASS_THROUGH_BAR,
    .CrtcDataRegisterBar = EFI_PCI_IO_PASS_THROUGH_BAR,
    .MaxMode = MiniPortTextModeCount,
};

EFI_STATUS EFIAPI MiniPortSetMode(EFI_VGA_MINI_PORT_PROTOCOL *This, UINTN ModeNumber) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  if (ModeNumber >= This->MaxMode || ModeNumber >= MiniPortTextModeCount) return EFI_UNSUPPORTED;

  VideoDevice *Device = DeviceFromMiniPort(This);

  const MiniPortTextMode &Mode = MiniPortTextModes[ModeNumber];
  // Video memory is kept as it is: the console decides when the screen is cleared.
  VgaSetVideoMode(Device, VgaModeColourText80x25 | VgaModeKeepVideoMemory);
  // The mode set reports nothing back, and a BIOS that ignored it (or refused it) leaves
  // the adapter in whatever mode it was: the text buffer would then be drawn where
  // nobody sees it. The adapter itself says whether it shows text now; one without the
  // VGA's registers reads all ones there, a graphics mode.
  if ((VgaReadGraphics(Device->PciIo, VgaMiscellaneous) & VgaMiscellaneousGraphicsMode) != 0)
    return EFI_DEVICE_ERROR;
  VgaLoadRomFont(Device, Mode.FontLoad);

  // The font load reports nothing back, and a BIOS without the font keeps mode 3's 25
  // rows, below which the console would write rows nobody sees: ask how many rows the
  // screen has now. Otherwise the screen goes back to the 8x16 font, the 80x25 that the
  // caller keeps when the switch fails.
  if (Mode.ConfirmedRows == 0 || VgaReportedRows(Device) == Mode.ConfirmedRows) return EFI_SUCCESS;
  VgaLoadRomFont(Device, VgaLoadRomFont8x16);
  return EFI_DEVICE_ERROR;
}
