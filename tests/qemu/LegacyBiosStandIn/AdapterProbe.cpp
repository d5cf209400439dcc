// AdapterControl's probe (test-only): the legacy BIOS protocol alone, without
// LegacyVideo: the controller taken from the firmware, its ROM installed, a few INT 10h
// requests answered.
#include "AdapterControl.h"

#include "Protocol/LegacyBios.h"
#include "TestConsole.h"

namespace AdapterControl {

namespace {

void PrintRegisters(const char *Label, const EFI_IA32_REGISTER_SET &R) {
  Line(Label);
  TestPrint(" AX=");
  TestPrintHex(R.X.AX);
  TestPrint(" BX=");
  TestPrintHex(R.X.BX);
  TestPrint(" CX=");
  TestPrintHex(R.X.CX);
  TestPrintEnd();
}

}  // namespace

EFI_STATUS Probe(EFI_HANDLE Controller, EFI_PCI_IO_PROTOCOL *PciIo) {
  EFI_LEGACY_BIOS_PROTOCOL *LegacyBios = nullptr;
  EFI_STATUS Status = gBS->LocateProtocol(&gEfiLegacyBiosProtocolGuid, nullptr,
                                          reinterpret_cast<VOID **>(&LegacyBios));
  PrintStatusLine("legacy BIOS protocol:", Status);
  if (EFI_ERROR(Status)) return Status;
  PrintStatusLine("disconnect from the firmware's drivers:",
                  gBS->DisconnectController(Controller, nullptr, nullptr));
  // Decoding as LegacyVideo enables it: the legacy VGA ports fully decoded where the
  // controller offers that, else with 16-bit decoding (all QEMU adapters offer only the
  // latter, and OVMF drops an unsupported VGA_IO while answering success). The stand-in
  // runs the ROM only of a controller holding both VGA ranges.
  UINT64 Supported = 0;
  PciIo->Attributes(PciIo, EfiPciIoAttributeOperationSupported, 0, &Supported);
  const UINT64 VgaPorts = (Supported & EFI_PCI_IO_ATTRIBUTE_VGA_IO) != 0
                              ? EFI_PCI_IO_ATTRIBUTE_VGA_IO
                              : Supported & EFI_PCI_IO_ATTRIBUTE_VGA_IO_16;
  PrintStatusLine("enable decoding:",
                  PciIo->Attributes(PciIo, EfiPciIoAttributeOperationEnable,
                                    (Supported & 0x700) | EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY | VgaPorts,
                                    nullptr));
  UINTN Flags = 0;
  Status = LegacyBios->CheckPciRom(LegacyBios, Controller, nullptr, nullptr, &Flags);
  PrintStatusLine("CheckPciRom:", Status);

  // The stand-in points INT F0h at an invalid instruction: the exception must come
  // back as a failed call, and everything after it must still work.
  EFI_IA32_REGISTER_SET Invalid = {};
  const BOOLEAN Failed = LegacyBios->Int86(LegacyBios, 0xF0, &Invalid);
  Line("INT F0 (invalid instruction) reported as ");
  TestPrint(Failed ? "failed" : "succeeded");
  TestPrintEnd();

  Status = LegacyBios->InstallPciRom(LegacyBios, Controller, nullptr, &Flags, nullptr, nullptr,
                                     nullptr, nullptr);
  PrintStatusLine("InstallPciRom:", Status);
  if (EFI_ERROR(Status)) return Status;

  EFI_PHYSICAL_ADDRESS Page = 0xFFFFF;
  Status = gBS->AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &Page);
  if (EFI_ERROR(Status)) return Status;
  auto *Buffer = reinterpret_cast<UINT8 *>(static_cast<UINTN>(Page));
  const UINT16 Es = static_cast<UINT16>((Page >> 4) & 0xF000);
  const UINT16 Di = static_cast<UINT16>(Page & 0xFFFF);

  struct Request {
    const char *Label;
    UINT16 Ax, Bx, Cx;
  };
  // Controller information, EDID, the 800x600x32 mode's information, that mode with
  // its linear frame buffer, a teletype character in it (the BIOS draws it through
  // INT 15h AH=87h), then text mode 3 and the 8x16 font.
  constexpr Request Requests[] = {
      {"4F00", 0x4F00, 0, 0},      {"4F15", 0x4F15, 0x0001, 0}, {"4F01", 0x4F01, 0, 0x0143},
      {"4F02", 0x4F02, 0x4143, 0}, {"0E41", 0x0E41, 0x0007, 0}, {"0003", 0x0003, 0, 0},
      {"1114", 0x1114, 0, 0},
  };
  for (const Request &R : Requests) {
    for (int I = 0; I < 512; ++I) Buffer[I] = 0;
    Buffer[0] = 'V';
    Buffer[1] = 'B';
    Buffer[2] = 'E';
    Buffer[3] = '2';
    EFI_IA32_REGISTER_SET Registers = {};
    Registers.X.AX = R.Ax;
    Registers.X.BX = R.Bx;
    Registers.X.CX = R.Cx;
    Registers.X.ES = Es;
    Registers.X.DI = Di;
    LegacyBios->Int86(LegacyBios, 0x10, &Registers);
    PrintRegisters(R.Label, Registers);
  }
  gBS->FreePages(Page, 1);
  WriteTextBuffer("AdapterControl probe: text mode 3 after the video BIOS ran");
  return EFI_SUCCESS;
}

}  // namespace AdapterControl
