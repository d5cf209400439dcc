// The CRT controller's cursor registers, reached through the index/data port pair the
// mini port names.
#include "TextConsole.h"

EFI_STATUS WriteCrtcRegister(TextConsoleDevice *Device, UINT8 Index, UINT8 Value) {
  EFI_PCI_IO_PROTOCOL *PciIo = Device->PciIo;
  const EFI_VGA_MINI_PORT_PROTOCOL *MiniPort = Device->VgaMiniPort;
  if (EFI_ERROR(PciIo->Io.Write(PciIo, EfiPciIoWidthUint8, MiniPort->CrtcAddressRegisterBar,
                                MiniPort->CrtcAddressRegisterOffset, 1, &Index)) ||
      EFI_ERROR(PciIo->Io.Write(PciIo, EfiPciIoWidthUint8, MiniPort->CrtcDataRegisterBar,
                                MiniPort->CrtcDataRegisterOffset, 1, &Value)))
    return EFI_DEVICE_ERROR;
  return EFI_SUCCESS;
}

EFI_STATUS PlaceHardwareCursor(TextConsoleDevice *Device, UINT8 Column, UINT8 Row, UINT8 Columns) {
  const UINT16 Cell = static_cast<UINT16>(Row * Columns + Column);
  EFI_STATUS Status =
      WriteCrtcRegister(Device, CrtcCursorLocationHigh, static_cast<UINT8>(Cell >> 8));
  if (EFI_ERROR(Status)) return Status;
  return WriteCrtcRegister(Device, CrtcCursorLocationLow, static_cast<UINT8>(Cell & 0xFF));
}
