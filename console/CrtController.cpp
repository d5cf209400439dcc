// The CRT controller's cursor registers, reached through the index/data port pair the
// mini port names.
#include "TextConsole.h"

namespace {

constexpr UINT64 LastPort = 0xFFFF;

// One byte to a CRT controller port through PCI I/O first. Some firmware refuses
// pass-through accesses to ports its root bridge does not forward, the VGA's among them.
// With the pass-through BAR the offset is the port itself, so the byte then goes to the
// port directly; through any other BAR there is no second way. FALSE when the byte did
// not reach the port.
bool WriteCrtcPort(EFI_PCI_IO_PROTOCOL *PciIo, UINT8 Bar, UINT64 Port, UINT8 Value) {
  if (!EFI_ERROR(PciIo->Io.Write(PciIo, EfiPciIoWidthUint8, Bar, Port, 1, &Value))) return true;
  if (Bar != EFI_PCI_IO_PASS_THROUGH_BAR || Port > LastPort) return false;
  (void)PortWrite8(static_cast<UINT16>(Port), Value);
  return true;
}

}  // namespace

EFI_STATUS WriteCrtcRegister(TextConsoleDevice *Device, UINT8 Index, UINT8 Value) {
  EFI_PCI_IO_PROTOCOL *PciIo = Device->PciIo;
  const EFI_VGA_MINI_PORT_PROTOCOL *MiniPort = Device->VgaMiniPort;
  // The data port writes whichever register the index port selects: without the index
  // the value would land in the register selected before, so it is not sent at all.
  if (!WriteCrtcPort(PciIo, MiniPort->CrtcAddressRegisterBar, MiniPort->CrtcAddressRegisterOffset,
                     Index) ||
      !WriteCrtcPort(PciIo, MiniPort->CrtcDataRegisterBar, MiniPort->CrtcDataRegisterOffset, Value))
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
