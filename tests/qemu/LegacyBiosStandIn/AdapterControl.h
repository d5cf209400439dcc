// The parts of the shell tool AdapterControl.efi (test-only): what its files share, and
// the subcommands each file holds. AdapterControl.cpp reads the command line and calls
// them. Every line the tool prints starts with "AdapterControl:".
#pragma once
#include "Protocol/GraphicsOutput.h"
#include "Protocol/PciIo.h"
#include "Uefi/SystemTable.h"

namespace AdapterControl {

// AdapterControl.cpp: the boot services, set at the entry point.
extern EFI_BOOT_SERVICES *gBS;

// AdapterControl.cpp: "AdapterControl: <Text>" started on the console; the caller ends it.
void Line(const char *Text);
// AdapterControl.cpp: "AdapterControl: <What> 0x<status> (<name>)", a whole line.
void PrintStatusLine(const char *What, EFI_STATUS Status);
// AdapterControl.cpp: the serial line that asks the harness for a screendump, and a
// second for it to be taken.
void AskScreendump(const char *Name);

// AdapterReport.cpp: report, adapters, shellroot.
void ReportChildren(EFI_HANDLE Controller);
// "<Number>: <width>x<height> format=<pixel format>" appended to the line being printed.
void PrintModeWords(UINT32 Number, const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &Info);
// The graphics output of LegacyVideo's graphics child of the controller, and its handle.
EFI_GRAPHICS_OUTPUT_PROTOCOL *ChildGraphicsOutput(EFI_HANDLE Controller,
                                                  EFI_HANDLE *ChildOut = nullptr);
EFI_STATUS ReportAdapters();
EFI_STATUS SetDisplayRootVariable(EFI_HANDLE Controller);

// AdapterConnect.cpp: take, start, release, disconnect, line, biostext.
EFI_STATUS Take(EFI_HANDLE Controller);
EFI_STATUS StartAlone(EFI_HANDLE Controller, EFI_PCI_IO_PROTOCOL *PciIo);
EFI_STATUS Release(EFI_HANDLE Controller, bool WriteLine);
EFI_STATUS BiosText();
// Text at the top left of the VGA text buffer, white on blue, cursor off.
void WriteTextBuffer(const char *Text);
// The line release writes.
inline constexpr char ReleaseLine[] =
    "LegacyVideo released the adapter: 80x25 text mode, 8x16 ROM font";

// AdapterModes.cpp: setmode, pattern, shot, shotread.
EFI_STATUS SetChildMode(EFI_HANDLE Controller, UINT32 Mode);
EFI_STATUS Pattern(EFI_HANDLE Controller, UINT32 Depth);
EFI_STATUS Screenshot(EFI_HANDLE Controller, const CHAR16 *Name, bool ReadBack);

// AdapterUnloadSoak.cpp: census, unload, soak.
EFI_STATUS Census();
EFI_STATUS Unload();
EFI_STATUS Soak(EFI_HANDLE Controller, UINTN Cycles, UINTN ModeSets);

// AdapterProbe.cpp: probe.
EFI_STATUS Probe(EFI_HANDLE Controller, EFI_PCI_IO_PROTOCOL *PciIo);

}  // namespace AdapterControl
