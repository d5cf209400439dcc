// The CRT controller's cursor registers, reached through the index/data port pair the
// mini port names.
#include "TextConsole.h"
#include "VgaAccess.h"

EFI_STATUS WriteCrtcRegister(TextConsoleDevice *Device, UINT8 Index, UINT8 Value) {
  const EFI_VGA_MINI_PORT_PROTOCOL *MiniPort = Device->VgaMiniPort;
  const VgaIndexedPorts Crtc = {MiniPort->CrtcAddressRegisterBar, MiniPort->CrtcAddressRegisterOffset,
                                MiniPort->CrtcDataRegisterBar, MiniPort->CrtcDataRegisterOffset};
  return VgaWriteCrtc(Device->PciIo, Crtc, Index, Value) ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// The cell index is row × columns + column, written to the high then the low location register.
// For example, row 24, column 79 of 80 gives 1999 (0x07CF), so 0x07 then 0xCF. A failed high write
// leaves the low one unwritten.
EFI_STATUS PlaceHardwareCursor(TextConsoleDevice *Device, UINT8 Column, UINT8 Row, UINT8 Columns) {
  // The console's modes go up to 80x50, or 4000 cells, so the index fits in 16 bits.
  const UINT16 Cell = static_cast<UINT16>(Row * Columns + Column);
  EFI_STATUS Status =
      WriteCrtcRegister(Device, CrtcCursorLocationHigh, static_cast<UINT8>(Cell >> 8));
  if (EFI_ERROR(Status)) return Status;
  return WriteCrtcRegister(Device, CrtcCursorLocationLow, static_cast<UINT8>(Cell & 0xFF));
}
