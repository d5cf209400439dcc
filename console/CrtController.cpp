// The CRT controller's cursor registers, reached through the index/data port pair the
// mini port names.
#include "TextConsole.h"

EFI_STATUS WriteCrtcRegister(TextConsoleDevice *Device, UINT8 Index, UINT8 Value) {
  EFI_PCI_IO_PROTOCOL *PciIo = Device->PciIo;
  const EFI_VGA_MINI_PORT_PROTOCOL *MiniPort = Device->VgaMiniPort;
  (void)PciIo->Io.Write(PciIo, EfiPciIoWidthUint8, MiniPort->CrtcAddressRegisterBar,
                        MiniPort->CrtcAddressRegisterOffset, 1, &Index);
  return PciIo->Io.Write(PciIo, EfiPciIoWidthUint8, MiniPort->CrtcDataRegisterBar,
                         MiniPort->CrtcDataRegisterOffset, 1, &Value);
}

void PlaceHardwareCursor(TextConsoleDevice *Device, UINT8 Column, UINT8 Row, UINT8 Columns) {
  const UINT16 Cell = static_cast<UINT16>(Row * Columns + Column);
  (void)WriteCrtcRegister(Device, CrtcCursorLocationHigh, static_cast<UINT8>(Cell >> 8));
  (void)WriteCrtcRegister(Device, CrtcCursorLocationLow, static_cast<UINT8>(Cell & 0xFF));
}
