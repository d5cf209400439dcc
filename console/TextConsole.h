// Records shared by the VGA text console's files: the per-controller TextConsoleDevice,
// the text modes, the code page 437 map, and the functions the files call one another
// by, each under the file that defines it.
#pragma once
#include "ConsoleDriver.h"
#include "Protocol/PciIo.h"
#include "Protocol/SimpleTextOutput.h"
#include "Protocol/VgaMiniPort.h"
#include "Support.h"
#include "Vga.h"

// "VGAC" in the low four bytes.
constexpr UINT64 TextConsoleSignature = 0x43414756;

struct TextConsoleDevice {
  UINT64 Signature;
  EFI_HANDLE Handle;  // the controller handle
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL SimpleTextOutput;
  SIMPLE_TEXT_OUTPUT_MODE TextMode;
  EFI_VGA_MINI_PORT_PROTOCOL *VgaMiniPort;  // opened BY_DRIVER
  EFI_PCI_IO_PROTOCOL *PciIo;               // opened GET_PROTOCOL
  EFI_DEVICE_PATH_PROTOCOL *DevicePath;
};
static_assert(__is_standard_layout(TextConsoleDevice));

inline TextConsoleDevice *ConsoleFromTextOutput(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This) {
  return RecordFromInterface<TextConsoleDevice, offsetof(TextConsoleDevice, SimpleTextOutput)>(
      This);
}

// Screen geometry and cursor shape, fixed by the mode number: the mini port only says
// how many modes exist.
struct ConsoleTextMode {
  UINT8 Columns;
  UINT8 Rows;
  UINT8 CursorStartLine;
  UINT8 CursorEndLine;
};
inline constexpr ConsoleTextMode ConsoleTextModes[] = {
    {80, 25, 0x0E, 0x0F},  // 0: 8x16 cells
    {80, 50, 0x06, 0x07},  // 1: 8x8 cells
};
inline constexpr UINTN ConsoleTextModeCount = sizeof(ConsoleTextModes) / sizeof(ConsoleTextModes[0]);
static_assert(ConsoleTextModeCount == 2);
// Fills and scrolls move 32-bit units of two cells.
static_assert(ConsoleTextModes[0].Columns % 2 == 0 && ConsoleTextModes[1].Columns % 2 == 0);

// Attributes above this would set the blink/intensity bit 7; they are refused.
constexpr UINTN ConsoleMaxAttribute = 0x7F;

// One row of the map from the UCS-2 characters firmware screens use to code page 437.
struct CodePageEntry {
  CHAR16 UnicodeChar;
  UINT8 Glyph;          // written to the text buffer
  UINT8 AsciiFallback;  // a plain ASCII character that resembles it
};
static_assert(sizeof(CodePageEntry) == 4);

constexpr UINTN CodePage437Rows = 50;
// CodePage437.cpp: CodePage437Rows rows, then an end row whose UnicodeChar is 0.
extern const CodePageEntry CodePage437Map[CodePage437Rows + 1];

// CodePage437.cpp: glyph and fallback of a box-drawing, block, shape or arrow character;
// each out pointer is optional. FALSE when Char has no row.
BOOLEAN LookupCodePage(CHAR16 Char, UINT8 *Glyph, UINT8 *Ascii);

// CrtController.cpp: index to the CRT controller's address port, then the value to its
// data port, through the VGA access layer. The first write that does not land ends it
// with EFI_DEVICE_ERROR.
EFI_STATUS WriteCrtcRegister(TextConsoleDevice *Device, UINT8 Index, UINT8 Value);
// CrtController.cpp: moves the hardware cursor to a cell; the logical cursor in TextMode
// is left alone.
EFI_STATUS PlaceHardwareCursor(TextConsoleDevice *Device, UINT8 Column, UINT8 Row, UINT8 Columns);

// TextOutput.cpp: the nine text operations.
EFI_STATUS EFIAPI ConsoleReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN ExtendedVerification);
EFI_STATUS EFIAPI ConsoleOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
EFI_STATUS EFIAPI ConsoleTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, const CHAR16 *String);
EFI_STATUS EFIAPI ConsoleQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber,
                                   UINTN *Columns, UINTN *Rows);
EFI_STATUS EFIAPI ConsoleSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN ModeNumber);
EFI_STATUS EFIAPI ConsoleSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Attribute);
EFI_STATUS EFIAPI ConsoleClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This);
EFI_STATUS EFIAPI ConsoleSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, UINTN Column,
                                           UINTN Row);
EFI_STATUS EFIAPI ConsoleEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *This, BOOLEAN Visible);

// ConsoleDriver.cpp: the binding's functions.
EFI_STATUS EFIAPI ConsoleSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                   EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI ConsoleStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                               EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI ConsoleStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                              UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);
