// Shell tool of the real-firmware text console tests (test-only). It hands the display
// controller to LegacyVideo, makes the firmware's own console use the text console that
// binds there, and drives that console directly through its simple text output, with
// the statuses, the cells read back from video memory and the CRT controller's cursor
// registers reported on the serial port.
//
//   ConsoleControl.efi take     add the controller's device path to ConOut, disconnect
//                               the controller from the firmware's drivers, connect it
//                               to LegacyVideo's bindings, then to every driver (the
//                               firmware's console joins the text console)
//   ConsoleControl.efi draw     80x25: colours, code page 437 box drawing, cursor
//   ConsoleControl.efi scroll   two line feeds on the last row in white on green
//   ConsoleControl.efi clear    ClearScreen in white on red
//   ConsoleControl.efi mode1    stale rows left in video memory, then SetMode(1): 80x50
//   ConsoleControl.efi cursor   EnableCursor(FALSE), then SetMode(0), then Reset
//   ConsoleControl.efi no8x8    SetMode(0), then SetMode(1) on a BIOS without the 8x8
//                               font (the stand-in's switch), then a line at 80x25
//   ConsoleControl.efi release  disconnect every driver from the controller, then write
//                               a line into the text buffer
//   ConsoleControl.efi soak C   C cycles of disconnecting every driver from the
//                               controller and connecting it as take does, each with
//                               80x50 and 80x25 switches and a line drawn in each; after
//                               every cycle LegacyVideo's live allocations (counted by
//                               ResourceCount.cpp) and the handle count
//
// The report goes straight to the serial port ("ConsoleControl: ..."): the firmware's
// console draws on the very screen under test. Screendumps are asked for with
// "SCREENSHOT <name>" lines, each followed by a pause in which the screen stays still.
#include "Protocol/DriverBinding.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/PciIo.h"
#include "Protocol/SimpleTextOutput.h"
#include "Protocol/VgaMiniPort.h"
#include "AdapterQueries.h"
#include "CommandLine.h"
#include "ResourceCount.h"
#include "SerialLog.h"
#include "Soak.h"
#include "Support.h"
#include "TestConsole.h"

namespace {

EFI_BOOT_SERVICES *gBS;
EFI_RUNTIME_SERVICES *gRT;

constexpr EFI_GUID GlobalVariableGuid = {
    0x8BE4DF61, 0x93CA, 0x11D2, {0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03, 0x2B, 0x8C}};
constexpr UINT32 VariableNonVolatile = 0x1, VariableBootService = 0x2, VariableRuntime = 0x4;
constexpr UINTN TextBuffer = 0xB8000;
constexpr UINT16 CrtcIndexPort = 0x3D4, CrtcDataPort = 0x3D5;
constexpr UINTN PauseForScreendump = 1000000;  // microseconds
constexpr UINTN CursorShotCount = 4;
constexpr UINTN PauseBetweenCursorShots = 300000;

void Line(const char *Text) {
  LogText("ConsoleControl: ");
  LogText(Text);
}

void Status(const char *What, EFI_STATUS S) {
  Line(What);
  LogText(": 0x");
  LogHex(S, 0);
  LogText(" (");
  LogText(StatusName(S));
  LogText(")");
  LogEnd();
}

void Shot(const char *Name, UINTN Pause = PauseForScreendump) {
  LogText("SCREENSHOT ");
  LogText(Name);
  LogEnd();
  gBS->Stall(Pause);
}

// Several screendumps of one screen: the emulated adapter blinks the cursor, so a
// visible cursor shows on some of them and a hidden one on none.
void CursorShots(const char *Prefix) {
  char Name[40];
  UINTN Length = 0;
  while (Prefix[Length] != '\0' && Length < sizeof(Name) - 3) {
    Name[Length] = Prefix[Length];
    ++Length;
  }
  Name[Length] = '-';
  Name[Length + 2] = '\0';
  for (UINTN I = 0; I < CursorShotCount; ++I) {
    Name[Length + 1] = static_cast<char>('0' + I);
    Shot(Name, I + 1 < CursorShotCount ? PauseBetweenCursorShots : PauseForScreendump);
  }
}

// Every driver binding handle of LegacyVideo's image (the video driver, then the text
// console beside it), null-terminated, as a connect takes them.
UINTN FindLegacyVideoBindings(EFI_HANDLE *Out, UINTN Capacity) {
  LegacyVideo Video;
  if (!FindLegacyVideo(gBS, &Video)) return 0;
  UINTN Found = 0;
  for (; Found < Video.BindingCount && Found + 1 < Capacity; ++Found) Out[Found] = Video.Bindings[Found];
  Out[Found] = nullptr;
  return Found;
}

void ReportProtocols(EFI_HANDLE Controller) {
  struct {
    const EFI_GUID *Guid;
    const char *Name;
  } const Known[] = {
      {&gEfiVgaMiniPortProtocolGuid, "VgaMiniPort"},
      {&gEfiSimpleTextOutProtocolGuid, "SimpleTextOut"},
      {&ConsoleOutDeviceGuid, "ConsoleOutDevice"},
  };
  Line("controller protocols:");
  for (const auto &K : Known) {
    VOID *Interface = nullptr;
    if (!EFI_ERROR(gBS->HandleProtocol(Controller, K.Guid, &Interface))) {
      LogText(" ");
      LogText(K.Name);
    }
  }
  LogEnd();
}

// ---- ConOut ---------------------------------------------------------------------------

UINTN PathSize(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  const auto *Start = reinterpret_cast<const UINT8 *>(Path);
  const auto *Node = Start;
  for (;;) {
    const auto *N = reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL *>(Node);
    const UINT16 Length = DevicePathNodeLength(N);
    if (N->Type == END_DEVICE_PATH_TYPE && N->SubType == END_ENTIRE_DEVICE_PATH_SUBTYPE)
      return static_cast<UINTN>(Node - Start) + Length;
    if (Length < 4) return 0;
    Node += Length;
  }
}

// ConOut with the controller's path as one more instance.
EFI_STATUS AddToConOut(EFI_HANDLE Controller) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  EFI_STATUS S = gBS->HandleProtocol(Controller, &gEfiDevicePathProtocolGuid,
                                     reinterpret_cast<VOID **>(&Path));
  if (EFI_ERROR(S)) return S;
  const UINTN Added = PathSize(Path);
  static UINT8 Buffer[4096];
  UINTN Size = sizeof(Buffer) - Added;
  UINT32 Attributes = 0;
  S = gRT->GetVariable(u"ConOut", &GlobalVariableGuid, &Attributes, &Size, Buffer);
  if (S == EFI_NOT_FOUND) Size = 0;
  else if (EFI_ERROR(S)) return S;
  if (Size >= 4) Buffer[Size - 3] = 0x01;  // the old end becomes an end of instance
  gBS->CopyMem(Buffer + Size, Path, Added);
  return gRT->SetVariable(u"ConOut", &GlobalVariableGuid,
                          VariableNonVolatile | VariableBootService | VariableRuntime,
                          Size + Added, Buffer);
}

// ---- the console and the adapter as the hardware holds them --------------------------

EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConsoleOf(EFI_HANDLE Controller) {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiSimpleTextOutProtocolGuid,
                                    reinterpret_cast<VOID **>(&Out))))
    return nullptr;
  return Out;
}

UINT16 CellAt(UINTN Column, UINTN Row, UINTN Columns) {
  return reinterpret_cast<volatile UINT16 *>(TextBuffer)[Row * Columns + Column];
}

UINT8 CrtcRead(UINT8 Index) {
  PortWrite8(CrtcIndexPort, Index);
  return PortRead8(CrtcDataPort);
}

// "cells row R: GGAA GGAA ..." for Count cells from column 0, as video memory holds them.
void ReportRow(UINTN Row, UINTN Count, UINTN Columns) {
  Line("cells row ");
  LogDecimal(Row);
  LogText(":");
  for (UINTN Column = 0; Column < Count; ++Column) {
    LogText(" ");
    LogHex(CellAt(Column, Row, Columns), 4);
  }
  LogEnd();
}

// How many of the screen's cells differ from Cell, and the first that does.
void ReportCellsEqual(UINTN Columns, UINTN Rows, UINTN FirstRow, UINT16 Cell) {
  UINTN Differ = 0, First = 0;
  for (UINTN Row = FirstRow; Row < Rows; ++Row)
    for (UINTN Column = 0; Column < Columns; ++Column)
      if (CellAt(Column, Row, Columns) != Cell && Differ++ == 0) First = Row * Columns + Column;
  Line("cells from row ");
  LogDecimal(FirstRow);
  LogText(" to ");
  LogDecimal(Rows - 1);
  LogText(" not ");
  LogHex(Cell, 4);
  LogText(": ");
  LogDecimal(Differ);
  if (Differ != 0) {
    LogText(", first at cell ");
    LogDecimal(First);
  }
  LogEnd();
}

void ReportCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out) {
  Line("mode=");
  LogDecimal(static_cast<UINT64>(Out->Mode->Mode));
  LogText(" attribute=");
  LogHex(static_cast<UINT64>(Out->Mode->Attribute), 2);
  LogText(" cursor=");
  LogDecimal(static_cast<UINT64>(Out->Mode->CursorColumn));
  LogText(",");
  LogDecimal(static_cast<UINT64>(Out->Mode->CursorRow));
  LogText(" visible=");
  LogDecimal(Out->Mode->CursorVisible);
  LogText(" crtc cursor-start=");
  LogHex(CrtcRead(0x0A), 2);
  LogText(" cursor-end=");
  LogHex(CrtcRead(0x0B), 2);
  LogText(" location=");
  LogDecimal(static_cast<UINT16>(CrtcRead(0x0E) << 8 | CrtcRead(0x0F)));
  LogText(" max-scan-line=");
  LogHex(CrtcRead(0x09) & 0x1F, 2);
  LogEnd();
}

// ---- the steps -----------------------------------------------------------------------

// Every console call is reported by name; the last failure is the step's status.
struct Calls {
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out;
  EFI_STATUS Worst = EFI_SUCCESS;

  void Note(const char *What, EFI_STATUS S) {
    Status(What, S);
    if (EFI_ERROR(S)) Worst = S;
  }
  void Attribute(UINTN A) { Note("SetAttribute", Out->SetAttribute(Out, A)); }
  void At(UINTN Column, UINTN Row) { Note("SetCursorPosition", Out->SetCursorPosition(Out, Column, Row)); }
  void Print(const char16_t *Text) { Note("OutputString", Out->OutputString(Out, Text)); }
  void Clear() { Note("ClearScreen", Out->ClearScreen(Out)); }
  void Mode(UINTN Number) { Note("SetMode", Out->SetMode(Out, Number)); }
  void Reset() { Note("Reset", Out->Reset(Out, FALSE)); }
  void Cursor(BOOLEAN Visible) { Note("EnableCursor", Out->EnableCursor(Out, Visible)); }
};

// White title, a yellow-on-blue double box with white-on-red text inside, a green
// line of single box drawing, then the cursor at (10, 12).
EFI_STATUS Draw(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out) {
  Calls C{Out};
  C.Reset();
  C.Attribute(0x0F);
  C.Print(u"LegacyVideo text console, 80x25");
  C.Attribute(0x1E);
  C.At(2, 2);
  C.Print(u"╔════════════╗");
  C.At(2, 3);
  C.Print(u"║");
  C.Attribute(0x4F);
  C.Print(u" code pg 437");
  C.Attribute(0x1E);
  C.Print(u"║");
  C.At(2, 4);
  C.Print(u"╚════════════╝");
  C.Attribute(0x0A);
  C.At(2, 6);
  C.Print(u"┌──┬──┐ ░█▲►▼◄ ←↑→↓");
  C.Attribute(0x0F);
  C.At(10, 12);
  ReportRow(0, 32, 80);
  ReportRow(2, 16, 80);
  ReportRow(3, 16, 80);
  ReportRow(6, 24, 80);
  ReportCursor(Out);
  CursorShots("console-80x25");
  return C.Worst;
}

EFI_STATUS Scroll(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out) {
  Calls C{Out};
  C.Attribute(0x2F);
  C.At(0, 24);
  C.Print(u"last line before the scroll\n\n");
  ReportRow(0, 16, 80);
  ReportRow(22, 28, 80);
  ReportCellsEqual(80, 25, 23, 0x2F20);
  ReportCursor(Out);
  Shot("console-scrolled");
  return C.Worst;
}

EFI_STATUS Clear(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out) {
  Calls C{Out};
  C.Attribute(0x4F);
  C.Clear();
  ReportCellsEqual(80, 25, 0, 0x4F20);
  ReportCursor(Out);
  Shot("console-cleared");
  return C.Worst;
}

EFI_STATUS Mode1(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out) {
  // Rows 25 to 49 of video memory, which 80x25 does not show, hold stale text.
  volatile UINT16 *Cells = reinterpret_cast<volatile UINT16 *>(TextBuffer);
  for (UINTN Cell = 80 * 25; Cell < 80 * 50; ++Cell) Cells[Cell] = 0x2E53;  // yellow 'S' on green
  Calls C{Out};
  C.Attribute(0x1F);
  C.Mode(1);
  ReportCellsEqual(80, 50, 0, 0x1F20);
  C.Print(u"LegacyVideo text console, 80x50, 8x8 font");
  C.Attribute(0x1E);
  C.At(0, 49);
  C.Print(u"╚═ row 49 ═╝");
  C.At(10, 20);
  ReportRow(0, 8, 80);
  ReportRow(49, 12, 80);
  ReportCellsEqual(80, 49, 1, 0x1F20);
  ReportCursor(Out);
  CursorShots("console-80x50");
  return C.Worst;
}

// The stand-in leaves the 8x8 font request unanswered: SetMode(1) is reported under its
// own name (the test expects it refused, from the rows the BIOS reports), and the
// console must go on at 80x25.
EFI_STATUS No8x8Font(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out) {
  Calls C{Out};
  C.Attribute(0x1F);
  C.Mode(0);
  Status("SetMode(1) without the 8x8 font", Out->SetMode(Out, 1));
  ReportCursor(Out);
  C.At(0, 24);
  C.Print(u"still 80x25 after SetMode(1) without the 8x8 font");
  C.At(10, 12);
  ReportRow(24, 8, 80);
  ReportCellsEqual(80, 24, 0, 0x1F20);
  ReportCursor(Out);
  CursorShots("console-no-8x8");
  return C.Worst;
}

EFI_STATUS Cursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out) {
  Calls C{Out};
  C.At(10, 20);
  C.Cursor(FALSE);
  ReportCursor(Out);
  CursorShots("cursor-hidden");
  C.Mode(0);
  C.At(10, 12);
  ReportCursor(Out);
  CursorShots("cursor-hidden-setmode");
  C.Reset();
  C.At(10, 12);
  ReportCursor(Out);
  CursorShots("cursor-hidden-reset");
  C.Cursor(TRUE);
  C.Mode(1);
  C.At(10, 20);
  ReportCursor(Out);
  CursorShots("cursor-shown-setmode");
  C.Reset();
  C.At(10, 12);
  ReportCursor(Out);
  return C.Worst;
}

EFI_STATUS Take(EFI_HANDLE Controller) {
  EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
  UINT32 Ids = 0;
  if (!EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiPciIoProtocolGuid,
                                     reinterpret_cast<VOID **>(&PciIo))) &&
      !EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, 0x00, 1, &Ids))) {
    Line("controller ");
    LogHex(Ids & 0xFFFF, 4);
    LogText(":");
    LogHex(Ids >> 16, 4);
    LogEnd();
  }
  Status("add the controller to ConOut", AddToConOut(Controller));
  EFI_HANDLE Bindings[4];
  if (FindLegacyVideoBindings(Bindings, 4) == 0) {
    Line("LegacyVideo's driver bindings not found");
    LogEnd();
    return EFI_NOT_FOUND;
  }
  Status("disconnect from the firmware's drivers",
         gBS->DisconnectController(Controller, nullptr, nullptr));
  const EFI_STATUS Connect = gBS->ConnectController(Controller, Bindings, nullptr, TRUE);
  Status("connect to LegacyVideo", Connect);
  // Now every driver: the firmware's console platform driver finds the text output in
  // ConOut and its splitter takes it in.
  Status("connect to every driver", gBS->ConnectController(Controller, nullptr, nullptr, TRUE));
  ReportProtocols(Controller);
  return Connect;
}

void WriteTextBuffer(const char *Text) {
  volatile UINT16 *Cells = reinterpret_cast<volatile UINT16 *>(TextBuffer);
  for (UINTN Column = 0; Column < 80; ++Column) {
    const char Character = *Text != '\0' ? *Text++ : ' ';
    Cells[Column] = static_cast<UINT16>(0x1F00 | static_cast<UINT8>(Character));
  }
}

EFI_STATUS Release(EFI_HANDLE Controller) {
  const EFI_STATUS S = gBS->DisconnectController(Controller, nullptr, nullptr);
  Status("disconnect every driver", S);
  ReportProtocols(Controller);
  Line("crtc max-scan-line=");
  LogHex(CrtcRead(0x09) & 0x1F, 2);
  LogEnd();
  WriteTextBuffer("LegacyVideo stopped: 80x25 text mode, 8x16 ROM font");
  Shot("console-stopped");
  return S;
}

// One soak cycle's console work: 80x50, a line, 80x25, a line. Returns the first error.
EFI_STATUS SwitchModesAndDraw(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out) {
  const UINTN Modes[] = {1, 0};
  for (UINTN Mode : Modes) {
    EFI_STATUS S = Out->SetMode(Out, Mode);
    if (!EFI_ERROR(S)) S = Out->OutputString(Out, const_cast<CHAR16 *>(u"soak\r\n"));
    if (EFI_ERROR(S)) return S;
  }
  return EFI_SUCCESS;
}

EFI_STATUS Soak(EFI_HANDLE Controller, UINTN Cycles) {
  EFI_HANDLE Bindings[4];
  EFI_DRIVER_BINDING_PROTOCOL *Video = nullptr;
  if (FindLegacyVideoBindings(Bindings, 4) == 0 ||
      EFI_ERROR(gBS->HandleProtocol(Bindings[0], &gEfiDriverBindingProtocolGuid,
                                    reinterpret_cast<VOID **>(&Video))) ||
      !StartCounting(gBS, Video->ImageHandle)) {
    Line("LegacyVideo not found");
    LogEnd();
    return EFI_NOT_FOUND;
  }
  EFI_STATUS Disconnect = EFI_SUCCESS, Connect = EFI_SUCCESS, Drawn = EFI_SUCCESS;
  const bool AllWell = RunSoakCycles(
      gBS, "ConsoleControl: ", Cycles,
      [&](UINTN) {
        Disconnect = gBS->DisconnectController(Controller, nullptr, nullptr);
        Connect = gBS->ConnectController(Controller, Bindings, nullptr, TRUE);
        (void)gBS->ConnectController(Controller, nullptr, nullptr, TRUE);
        EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = ConsoleOf(Controller);
        Drawn = Out == nullptr ? EFI_NOT_FOUND : SwitchModesAndDraw(Out);
        return !EFI_ERROR(Disconnect) && !EFI_ERROR(Connect) && !EFI_ERROR(Drawn);
      },
      [&] {
        LogText(" disconnect=0x");
        LogHex(Disconnect, 16);
        LogText(" connect=0x");
        LogHex(Connect, 16);
        LogText(" draw=0x");
        LogHex(Drawn, 16);
      });
  return AllWell ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// The decimal number the third word of the command line starts with, or 0.
UINTN Count(const CommandLine &Words) {
  UINTN Value = 0;
  for (UINTN J = 0; Words.Count > 2 && J < Words.Length[2]; ++J) {
    const CHAR16 Digit = Words.Start[2][J];
    if (Digit < u'0' || Digit > u'9') break;
    Value = Value * 10 + (Digit - u'0');
  }
  return Value;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI ConsoleControlEntry(EFI_HANDLE ImageHandle,
                                                 EFI_SYSTEM_TABLE *SystemTable) {
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  EFI_STATUS S = gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                     reinterpret_cast<VOID **>(&Image));
  if (EFI_ERROR(S)) return S;
  EFI_HANDLE Controller = FindDisplayController(gBS, nullptr);
  if (Controller == nullptr) {
    Line("no display controller");
    LogEnd();
    return EFI_NOT_FOUND;
  }
  const CommandLine Words(Image);
  if (Words.Is(1, u"take")) {
    S = Take(Controller);
  } else if (Words.Is(1, u"release")) {
    S = Release(Controller);
  } else if (Words.Is(1, u"soak") && Count(Words) > 0) {
    S = Soak(Controller, Count(Words));
  } else {
    struct {
      const char16_t *Word;
      EFI_STATUS (*Run)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *);
    } const Steps[] = {{u"draw", Draw}, {u"scroll", Scroll}, {u"clear", Clear},
                       {u"mode1", Mode1}, {u"cursor", Cursor}, {u"no8x8", No8x8Font}};
    S = EFI_INVALID_PARAMETER;
    for (const auto &Step : Steps) {
      if (!Words.Is(1, Step.Word)) continue;
      EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = ConsoleOf(Controller);
      if (Out == nullptr) {
        Line("no simple text output on the controller");
        LogEnd();
        S = EFI_NOT_FOUND;
      } else {
        S = Step.Run(Out);
      }
    }
  }
  Status("done", S);
  return S;
}
