// AdapterControl's subcommands that hand the display controller to LegacyVideo and
// back (test-only): take, start, release, disconnect, line, biostext.
#include "AdapterControl.h"

#include "Protocol/DriverBinding.h"
#include "Protocol/LegacyBios.h"
#include "Protocol/SimpleTextOutput.h"
#include "Protocol/VgaMiniPort.h"
#include "AdapterQueries.h"
#include "Support.h"
#include "TestConsole.h"

namespace AdapterControl {

namespace {

// LegacyVideo's video binding handle, or null once a line has said it is not there.
EFI_HANDLE VideoDriverOrSayNone() {
  const EFI_HANDLE Driver = FindVideoDriver(gBS);
  if (Driver == nullptr) {
    Line("LegacyVideo's driver binding not found");
    TestPrintEnd();
  }
  return Driver;
}

}  // namespace

EFI_STATUS Take(EFI_HANDLE Controller) {
  EFI_HANDLE Driver = VideoDriverOrSayNone();
  if (Driver == nullptr) return EFI_NOT_FOUND;
  const EFI_STATUS Disconnect = gBS->DisconnectController(Controller, nullptr, nullptr);
  PrintStatusLine("disconnect from the firmware's drivers:", Disconnect);
  EFI_HANDLE Drivers[2] = {Driver, nullptr};
  const EFI_STATUS Connect = gBS->ConnectController(Controller, Drivers, nullptr, TRUE);
  PrintStatusLine("connect to LegacyVideo:", Connect);
  ReportChildren(Controller);
  return Connect;
}

// What LegacyVideo's Start does on the controller by itself. A connect would hand the
// controller to the next driver when Start fails and report only that some driver
// started (or EFI_NOT_FOUND); here Start's own status is printed and nothing else runs.
EFI_STATUS StartAlone(EFI_HANDLE Controller, EFI_PCI_IO_PROTOCOL *PciIo) {
  const EFI_HANDLE Driver = FindVideoDriver(gBS);
  EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
  if (Driver == nullptr || EFI_ERROR(gBS->HandleProtocol(Driver, &gEfiDriverBindingProtocolGuid,
                                                         reinterpret_cast<VOID **>(&Binding)))) {
    Line("LegacyVideo's driver binding not found");
    TestPrintEnd();
    return EFI_NOT_FOUND;
  }
  PrintStatusLine("disconnect from the firmware's drivers:",
                  gBS->DisconnectController(Controller, nullptr, nullptr));
  UINT64 Before = 0, After = 0;
  (void)PciIo->Attributes(PciIo, EfiPciIoAttributeOperationGet, 0, &Before);
  AskScreendump("before-start");
  const EFI_STATUS Supported = Binding->Supported(Binding, Controller, nullptr);
  PrintStatusLine("LegacyVideo Supported:", Supported);
  if (EFI_ERROR(Supported)) return Supported;
  const EFI_STATUS Started = Binding->Start(Binding, Controller, nullptr);
  PrintStatusLine("LegacyVideo Start:", Started);
  AskScreendump("after-start");
  (void)PciIo->Attributes(PciIo, EfiPciIoAttributeOperationGet, 0, &After);
  Line("attributes before Start ");
  TestPrintHex(Before);
  TestPrint(" after ");
  TestPrintHex(After);
  TestPrintEnd();
  Line("LegacyVideo opens on the controller: ");
  TestPrint(OpensPciIo(gBS, Controller, Driver, Controller, ~0U) ? "yes" : "none");
  TestPrint(", mini port ");
  TestPrint(HasProtocol(gBS, Controller, gEfiVgaMiniPortProtocolGuid) ? "yes" : "no");
  TestPrint(", text output ");
  TestPrint(HasProtocol(gBS, Controller, gEfiSimpleTextOutProtocolGuid) ? "yes" : "no");
  TestPrintEnd();
  ReportChildren(Controller);
  return Started;
}

// Writes Text at the top left of the VGA colour text buffer, white on blue, the rest
// of the first row blank in the same colours, and switches the blinking cursor off
// (CRT controller register 0Ah, bit 5) so that a screendump does not depend on when
// it is taken.
void WriteTextBuffer(const char *Text) {
  constexpr UINT16 CrtIndexPort = 0x3D4, CrtDataPort = 0x3D5;
  constexpr UINT8 CursorStart = 0x0A, CursorOff = 0x20;
  PortWrite8(CrtIndexPort, CursorStart);
  PortWrite8(CrtDataPort, CursorOff);
  volatile UINT16 *Cells = reinterpret_cast<volatile UINT16 *>(static_cast<UINTN>(0xB8000));
  constexpr UINT16 Attribute = 0x1F00;
  for (int Column = 0; Column < 80; ++Column) {
    const char Character = *Text != '\0' ? *Text++ : ' ';
    Cells[Column] = static_cast<UINT16>(Attribute | static_cast<UINT8>(Character));
  }
}

EFI_STATUS BiosText() {
  EFI_LEGACY_BIOS_PROTOCOL *LegacyBios = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiLegacyBiosProtocolGuid, nullptr,
                                          reinterpret_cast<VOID **>(&LegacyBios));
  PrintStatusLine("legacy BIOS protocol:", Status);
  if (EFI_ERROR(Status)) return Status;
  EFI_IA32_REGISTER_SET Registers = {};
  Registers.X.AX = 0x0003;
  const BOOLEAN Failed = LegacyBios->Int86(LegacyBios, 0x10, &Registers);
  Line("INT 10 AX=0003 ");
  TestPrint(Failed ? "failed" : "done");
  TestPrintEnd();
  WriteTextBuffer(ReleaseLine);
  return Failed ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}

// LegacyVideo disconnected from the controller, its status and the children reported;
// with WriteLine, the release line then written into the text buffer.
EFI_STATUS Release(EFI_HANDLE Controller, bool WriteLine) {
  EFI_HANDLE Driver = VideoDriverOrSayNone();
  if (Driver == nullptr) return EFI_NOT_FOUND;
  const EFI_STATUS Status = gBS->DisconnectController(Controller, Driver, nullptr);
  PrintStatusLine("disconnect from LegacyVideo:", Status);
  ReportChildren(Controller);
  if (WriteLine) WriteTextBuffer(ReleaseLine);
  return Status;
}

}  // namespace AdapterControl
