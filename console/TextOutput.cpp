// The simple text output operations on the VGA colour text buffer. They call one another
// only through the instance's own slots, so a consumer that wraps a slot sees every use.
#include "TextConsole.h"
#include "VgaAccess.h"

namespace {

constexpr CHAR16 Backspace = 0x0008;
constexpr CHAR16 LineFeed = 0x000A;
constexpr CHAR16 CarriageReturn = 0x000D;
constexpr CHAR16 FirstPrintable = 0x0020;
constexpr CHAR16 LastPrintable = 0x007F;
constexpr UINT8 MissingGlyph = 0x3F;  // '?'
constexpr UINT16 Space = 0x20;
// Bits 0-3 of a text attribute: the foreground colour; bits 4-6 the background.
constexpr INT32 AttributeForeground = 0x0F;

// Passed back to the instance's OutputString when a write fills the last column.
constexpr CHAR16 NewLine[] = {CarriageReturn, LineFeed, 0};

bool IsPrintableAscii(CHAR16 Char) { return Char >= FirstPrintable && Char <= LastPrintable; }

UINT16 Cell(UINTN Attribute, UINT8 Glyph) {
  return static_cast<UINT16>((Attribute << 8) | Glyph);
}

// Two blank cells of the attribute, for fills in 32-bit units.
UINT32 BlankPair(INT32 Attribute) {
  const UINT32 Blank = Cell(static_cast<UINTN>(Attribute), Space);
  return Blank | (Blank << 16);
}

UINT64 CellOffset(const TextConsoleDevice *Device, UINTN Column, UINTN Row, UINTN Columns) {
  return Device->VgaMiniPort->VgaMemoryOffset + (Row * Columns + Column) * 2;
}

EFI_STATUS QueryCurrentGeometry(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN *Columns, UINTN *Rows) {
  const INT32 Current = ConsoleFromTextOutput(This)->TextMode.Mode;
  return This->QueryMode(This, static_cast<UINTN>(Current), Columns, Rows);
}

// Every text buffer access goes through the VGA access layer; one that does not land
// (refused through a BAR other than the pass-through one) is EFI_DEVICE_ERROR.
EFI_STATUS WriteCell(TextConsoleDevice *Device, UINTN Column, UINTN Row, UINTN Columns,
                     UINT16 Value) {
  const UINT64 Offset = CellOffset(Device, Column, Row, Columns);
  return VgaWriteMemory16(Device->PciIo, Device->VgaMiniPort->VgaMemoryBar, Offset, Value)
             ? EFI_SUCCESS
             : EFI_DEVICE_ERROR;
}

// Pairs blank cells of the current attribute from Offset on.
EFI_STATUS FillBlank(TextConsoleDevice *Device, UINT64 Offset, UINTN Pairs) {
  return VgaFillMemory32(Device->PciIo, Device->VgaMiniPort->VgaMemoryBar, Offset,
                         BlankPair(Device->TextMode.Attribute), Pairs)
             ? EFI_SUCCESS
             : EFI_DEVICE_ERROR;
}

// Rows 1 to Rows - 1 move up by one; the last row becomes blank in the current attribute.
// Out of line: a rare path, out of OutputString's character loop.
OUT_OF_LINE EFI_STATUS ScrollUp(TextConsoleDevice *Device, UINTN Columns, UINTN Rows) {
  const EFI_VGA_MINI_PORT_PROTOCOL *MiniPort = Device->VgaMiniPort;
  const UINT64 Destination = MiniPort->VgaMemoryOffset;
  const UINT64 Source = CellOffset(Device, 0, 1, Columns);
  const UINTN Bytes = (Rows - 1) * Columns * 2;
  // The destination lies below the source; the copy is defined for that overlap.
  if (!VgaCopyMemory(Device->PciIo, EfiPciIoWidthUint32, MiniPort->VgaMemoryBar, Destination,
                     Source, Bytes / 4))
    return EFI_DEVICE_ERROR;
  return FillBlank(Device, CellOffset(Device, 0, Rows - 1, Columns), Columns / 2);
}

EFI_STATUS PlaceCursorAtLogical(TextConsoleDevice *Device, UINTN Columns) {
  return PlaceHardwareCursor(Device, static_cast<UINT8>(Device->TextMode.CursorColumn),
                             static_cast<UINT8>(Device->TextMode.CursorRow),
                             static_cast<UINT8>(Columns));
}

}  // namespace

EFI_STATUS EFIAPI ConsoleOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String) {
  if (String == nullptr) return EFI_INVALID_PARAMETER;
  TextConsoleDevice *Device = ConsoleFromTextOutput(This);
  SIMPLE_TEXT_OUTPUT_MODE &Mode = Device->TextMode;

  UINTN Columns = 0;
  UINTN Rows = 0;
  EFI_STATUS Status = QueryCurrentGeometry(This, &Columns, &Rows);
  if (EFI_ERROR(Status)) return Status;
  const UINTN LastColumn = Columns - 1;
  const UINTN LastRow = Rows - 1;
  // The text matters more than the hardware cursor: a wrap whose cursor could not be
  // placed goes on with the string, and the failure is reported at the end.
  EFI_STATUS WrapStatus = EFI_SUCCESS;

  for (; *String != 0; ++String) {
    const CHAR16 Char = *String;
    if (Char == Backspace) {
      // Never back onto the previous row.
      if (Mode.CursorColumn > 0) --Mode.CursorColumn;
    } else if (Char == LineFeed) {
      if (static_cast<UINTN>(Mode.CursorRow) == LastRow) Status = ScrollUp(Device, Columns, Rows);
      if (EFI_ERROR(Status)) return Status;
      if (static_cast<UINTN>(Mode.CursorRow) < LastRow) ++Mode.CursorRow;
    } else if (Char == CarriageReturn) {
      Mode.CursorColumn = 0;
    } else {
      UINT8 Glyph = MissingGlyph;
      if (!LookupCodePage(Char, &Glyph, nullptr))
        Glyph = IsPrintableAscii(Char) ? static_cast<UINT8>(Char) : MissingGlyph;
      Status = WriteCell(Device, static_cast<UINTN>(Mode.CursorColumn),
                         static_cast<UINTN>(Mode.CursorRow), Columns,
                         Cell(static_cast<UINTN>(Mode.Attribute), Glyph));
      if (EFI_ERROR(Status)) return Status;
      if (static_cast<UINTN>(Mode.CursorColumn) < LastColumn) {
        ++Mode.CursorColumn;
      } else {
        // The row is full: move on now, not when the next character arrives. A wrap
        // that failed on the hardware cursor has still moved the logical cursor; one
        // whose scroll was refused leaves the next cell to be refused through the same
        // BAR, which ends the string.
        const EFI_STATUS Wrap = This->OutputString(This, NewLine);
        if (EFI_ERROR(Wrap)) WrapStatus = Wrap;
      }
    }
  }

  Status = PlaceCursorAtLogical(Device, Columns);
  return EFI_ERROR(Status) ? Status : WrapStatus;
}

EFI_STATUS EFIAPI ConsoleTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *String) {
  if (String == nullptr) return EFI_INVALID_PARAMETER;
  for (; *String != 0; ++String) {
    const CHAR16 Char = *String;
    if (IsPrintableAscii(Char) || Char == Backspace || Char == LineFeed || Char == CarriageReturn)
      continue;
    if (!LookupCodePage(Char, nullptr, nullptr)) return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConsoleQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber,
                                   UINTN *Columns, UINTN *Rows) {
  const TextConsoleDevice *Device = ConsoleFromTextOutput(This);
  if (ModeNumber >= static_cast<UINTN>(Device->TextMode.MaxMode) ||
      ModeNumber >= ConsoleTextModeCount) {
    *Columns = 0;
    *Rows = 0;
    return EFI_UNSUPPORTED;
  }
  *Columns = ConsoleTextModes[ModeNumber].Columns;
  *Rows = ConsoleTextModes[ModeNumber].Rows;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConsoleSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber) {
  TextConsoleDevice *Device = ConsoleFromTextOutput(This);
  // Another driver's mini port may count more modes than the console has a geometry
  // for: switched to one, the console could draw nothing more.
  if (ModeNumber >= static_cast<UINTN>(Device->TextMode.MaxMode) ||
      ModeNumber >= ConsoleTextModeCount)
    return EFI_UNSUPPORTED;

  EFI_VGA_MINI_PORT_PROTOCOL *MiniPort = Device->VgaMiniPort;
  EFI_STATUS Status = MiniPort->SetMode(MiniPort, ModeNumber);
  if (EFI_ERROR(Status)) {
    // A switch that failed may have set mode 3 anew, which gives the cursor the BIOS's
    // shape and puts it home: the mode stays, and so does the console's cursor.
    SIMPLE_TEXT_OUTPUT_MODE &Mode = Device->TextMode;
    (void)This->EnableCursor(This, Mode.CursorVisible);
    (void)This->SetCursorPosition(This, static_cast<UINTN>(Mode.CursorColumn),
                                  static_cast<UINTN>(Mode.CursorRow));
    return Status;
  }
  Device->TextMode.Mode = static_cast<INT32>(ModeNumber);
  // The mini port keeps video memory as it was, rows beyond the old geometry included:
  // the clear covers the new one.
  Status = This->ClearScreen(This);
  if (EFI_ERROR(Status)) return Status;
  // The BIOS mode switch turns the cursor on and gives it the BIOS's shape. A console
  // whose CRT controller cannot be reached draws without a hardware cursor: the switch
  // and the clear have been made, and its failure does not undo them.
  (void)This->EnableCursor(This, Device->TextMode.CursorVisible);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConsoleSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute) {
  if (Attribute > ConsoleMaxAttribute) return EFI_UNSUPPORTED;
  ConsoleFromTextOutput(This)->TextMode.Attribute = static_cast<INT32>(Attribute);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConsoleClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  TextConsoleDevice *Device = ConsoleFromTextOutput(This);
  UINTN Columns = 0;
  UINTN Rows = 0;
  EFI_STATUS Status = QueryCurrentGeometry(This, &Columns, &Rows);
  if (EFI_ERROR(Status)) return Status;

  Status = FillBlank(Device, Device->VgaMiniPort->VgaMemoryOffset, Columns * Rows / 2);
  if (EFI_ERROR(Status)) return Status;
  // The next character goes to the top left corner whether or not the hardware cursor
  // can follow: SetCursorPosition moves the logical cursor only when it can. Without a
  // reachable CRT controller the console draws without a hardware cursor.
  Device->TextMode.CursorColumn = 0;
  Device->TextMode.CursorRow = 0;
  (void)This->SetCursorPosition(This, 0, 0);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConsoleSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column,
                                           UINTN Row) {
  TextConsoleDevice *Device = ConsoleFromTextOutput(This);
  UINTN Columns = 0;
  UINTN Rows = 0;
  EFI_STATUS Status = QueryCurrentGeometry(This, &Columns, &Rows);
  if (EFI_ERROR(Status)) return Status;
  if (Column >= Columns || Row >= Rows) return EFI_UNSUPPORTED;

  // The record follows the hardware: a position the CRT controller did not take is not
  // reported as the cursor's.
  Status = PlaceHardwareCursor(Device, static_cast<UINT8>(Column), static_cast<UINT8>(Row),
                               static_cast<UINT8>(Columns));
  if (EFI_ERROR(Status)) return Status;
  Device->TextMode.CursorColumn = static_cast<INT32>(Column);
  Device->TextMode.CursorRow = static_cast<INT32>(Row);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConsoleEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible) {
  TextConsoleDevice *Device = ConsoleFromTextOutput(This);
  EFI_STATUS Status;
  if (Visible) {
    // Mode 1's shape for mode 1, mode 0's for anything else.
    const ConsoleTextMode &Shape = ConsoleTextModes[Device->TextMode.Mode == 1 ? 1 : 0];
    Status = WriteCrtcRegister(Device, CrtcCursorStart, Shape.CursorStartLine);
    if (!EFI_ERROR(Status)) Status = WriteCrtcRegister(Device, CrtcCursorEnd, Shape.CursorEndLine);
  } else {
    Status = WriteCrtcRegister(Device, CrtcCursorStart, CrtcCursorStartOff);
  }
  if (EFI_ERROR(Status)) return Status;
  Device->TextMode.CursorVisible = Visible;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ConsoleReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN) {
  // Keep the foreground, drop the background to black.
  const INT32 Attribute = ConsoleFromTextOutput(This)->TextMode.Attribute;
  (void)This->SetAttribute(This, static_cast<UINTN>(Attribute & AttributeForeground));
  // SetMode clears the screen and puts the cursor back as it was.
  return This->SetMode(This, 0);
}
