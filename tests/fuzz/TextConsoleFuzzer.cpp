// Text output driven by a hostile caller: any sequence of the nine operations with any
// UCS-2 strings, mode numbers, attributes and cursor positions, on an adapter whose
// text screen model records every access outside the visible text buffer. Sometimes
// the adapter's PCI I/O drops writes or the console's record cannot be allocated.
#include <vector>

#include "TextConsole.h"
#include "FuzzHarness.h"
#include "LegacyBios.h"
#include "PciController.h"
#include "Platform.h"
#include "VgaPlanes.h"
#include "VgaTextScreen.h"
#include "VideoDriver.h"

namespace {

constexpr UINTN MaxOperations = 64;
constexpr UINTN MaxStringLength = 300;  // long enough to wrap and scroll

// Codes a text screen treats specially, and some it must show as a question mark.
constexpr CHAR16 Interesting[] = {0x0008, 0x000A, 0x000D, 0x0009, 0x0000, 0x0020, 0x007E, 0x007F,
                                  0x0080, 0x00FF, 0x2500, 0x2554, 0x2588, 0x2591, 0x25B2, 0x25C4,
                                  0x2190, 0x2193, 0x2580, 0x2100, 0x2501, 0x0141, 0xFFFF, 0x25FF};

std::vector<CHAR16> DrawString(fuzz::Input &In) {
  std::vector<CHAR16> String;
  const UINTN Length = In.Range<UINTN>(0, MaxStringLength);
  for (UINTN I = 0; I < Length; ++I) {
    CHAR16 Char;
    switch (In.Byte() % 4) {
      case 0: Char = In.Word(); break;
      case 1: Char = Interesting[In.Byte() % (sizeof(Interesting) / sizeof(Interesting[0]))]; break;
      default: Char = static_cast<CHAR16>(0x20 + In.Byte() % 0x60); break;
    }
    // A 0 inside would only end the string early.
    if (Char != 0) String.push_back(Char);
  }
  String.push_back(0);
  return String;
}

UINTN DrawNumber(fuzz::Input &In, UINTN Near) {
  switch (In.Byte() % 4) {
    case 0: return In.Qword();
    case 1: return ~static_cast<UINTN>(0) - In.Range<UINTN>(0, 2);
    default: return In.Range<UINTN>(0, Near);
  }
}

}  // namespace

void fuzz::RunOne(Input &In) {
  sim::Platform Sim;
  sim::LegacyBios Bios;
  sim::VgaPlanes Registers;
  sim::VgaTextScreen Screen{Sim};
  sim::PciController Adapter;
  Registers.Attach(Sim);
  Screen.AnswerVideoBios(Bios.Video(), Registers);
  FUZZ_CHECK(Bios.Install(Sim.BootServicesTable()) == EFI_SUCCESS, "legacy BIOS install");
  // Not VGA-compatible: no planar fallback, the mini port and the console follow.
  Adapter.SetClassCode(0x03, 0x80);
  const EFI_HANDLE Controller = Adapter.Install(Sim);
  gServiceGlobals = {};
  FUZZ_CHECK(VideoDriverEntry(Sim.CreateImageHandle(), Sim.SystemTable()) == EFI_SUCCESS, "entry");

  // Broken hardware and firmware: PCI I/O memory writes or copies that fail from some
  // call on, a pool allocation that fails.
  const UINT8 Faults = In.Byte();
  if (Faults & 0x01) Adapter.FailCallsFrom(sim::PciIoFunction::MemWrite, In.Range<UINTN>(1, 3000));
  if (Faults & 0x02) Adapter.FailCallsFrom(sim::PciIoFunction::CopyMem, In.Range<UINTN>(1, 20));
  if (Faults & 0x04) Sim.Boot().FailAllocation(In.Range<UINTN>(1, 4));

  (void)Sim.Connect(Controller);
  auto *Out = static_cast<EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *>(
      Sim.Handles().Interface(Controller, gEfiSimpleTextOutProtocolGuid));
  FUZZ_CHECK(Out != nullptr || (Faults & 0x04) != 0, "the console did not start");

  for (UINTN Step = 0; Out != nullptr && Step < MaxOperations && !In.Empty(); ++Step) {
    EFI_STATUS Status = EFI_SUCCESS;
    switch (In.Byte() % 10) {
      case 0:
      case 1: {
        const std::vector<CHAR16> String = DrawString(In);
        Status = Out->OutputString(Out, String.data());
        FUZZ_CHECK(Status == EFI_SUCCESS, "OutputString: 0x%llx", static_cast<unsigned long long>(Status));
        break;
      }
      case 2: {
        const std::vector<CHAR16> String = DrawString(In);
        Status = Out->TestString(Out, String.data());
        FUZZ_CHECK(Status == EFI_SUCCESS || Status == EFI_UNSUPPORTED, "TestString: 0x%llx",
                   static_cast<unsigned long long>(Status));
        break;
      }
      case 3: {
        UINTN Columns = 1234, Rows = 5678;
        const UINTN Mode = DrawNumber(In, 4);
        Status = Out->QueryMode(Out, Mode, &Columns, &Rows);
        if (Status == EFI_SUCCESS)
          FUZZ_CHECK(Mode < 2 && Columns == 80 && Rows == (Mode == 0 ? 25u : 50u), "QueryMode(%zu)",
                     static_cast<size_t>(Mode));
        else
          FUZZ_CHECK(Status == EFI_UNSUPPORTED && Columns == 0 && Rows == 0, "QueryMode refused");
        break;
      }
      case 4:
        Status = Out->SetMode(Out, DrawNumber(In, 4));
        break;
      case 5:
        Status = Out->SetAttribute(Out, DrawNumber(In, 0x90));
        break;
      case 6:
        Status = Out->ClearScreen(Out);
        break;
      case 7: {
        const UINTN Column = DrawNumber(In, 90);
        const UINTN Row = DrawNumber(In, 60);
        Status = Out->SetCursorPosition(Out, Column, Row);
        break;
      }
      case 8:
        Status = Out->EnableCursor(Out, static_cast<BOOLEAN>(In.Byte() % 3));
        break;
      default:
        Status = Out->Reset(Out, In.Bool());
        break;
    }
    (void)Status;
    const SIMPLE_TEXT_OUTPUT_MODE *Mode = Out->Mode;
    FUZZ_CHECK(Mode->Mode == 0 || Mode->Mode == 1, "mode %d", Mode->Mode);
    FUZZ_CHECK(Mode->Attribute >= 0 && Mode->Attribute <= 0x7F, "attribute 0x%x", Mode->Attribute);
    const INT32 Rows = Mode->Mode == 0 ? 25 : 50;
    FUZZ_CHECK(Mode->CursorColumn >= 0 && Mode->CursorColumn < 80 && Mode->CursorRow >= 0 &&
                   Mode->CursorRow < Rows,
               "cursor at (%d, %d) in mode %d", Mode->CursorColumn, Mode->CursorRow, Mode->Mode);
    FUZZ_CHECK(Screen.StrayAccesses().empty(), "%zu accesses outside the text buffer after step %zu",
               Screen.StrayAccesses().size(), static_cast<size_t>(Step));
    FUZZ_CHECK(Sim.Boot().CurrentTpl() == TPL_APPLICATION, "task priority left raised");
  }

  FUZZ_CHECK(Sim.Disconnect(Controller) == EFI_SUCCESS, "disconnect");
  FUZZ_CHECK(Screen.StrayAccesses().empty(), "stray accesses at disconnect");
  FUZZ_CHECK(Sim.Handles().HandlesWith(gEfiSimpleTextOutProtocolGuid).empty(), "console left");
  Sim.ExpectCleanShutdown();
  gServiceGlobals = {};
}
