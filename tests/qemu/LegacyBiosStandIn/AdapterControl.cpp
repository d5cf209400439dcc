// Shell tool of the real-firmware tests (test-only). The shell's own commands name
// handles by numbers that a script cannot know in advance; this tool finds the display
// controller and the LegacyVideo driver itself.
//
//   AdapterControl.efi take     disconnect the display controller from every driver
//                               (the firmware's own video driver), connect it to
//                               LegacyVideo alone, recursively, then report
//   AdapterControl.efi report   the graphics children of the controller: protocols,
//                               graphics output modes, EDID sizes
//   AdapterControl.efi release  disconnect LegacyVideo from the controller, then write
//                               a line into the VGA text buffer so that a screendump
//                               shows whether the adapter is in a text mode with a font
//   AdapterControl.efi disconnect  release without the line: a screen that LegacyVideo
//                               still draws is left as it is
//   AdapterControl.efi line     the line that release writes, alone (after an unload)
//   AdapterControl.efi setmode N  graphics output SetMode(N) on the controller's child,
//                               then the report (the console goes on drawing through
//                               the new mode when it has the same resolution)
//   AdapterControl.efi pattern D  take the console off LegacyVideo's child, set its
//                               mode of D bits per pixel (24, 32, or 4 for the planar
//                               mode; 800x600 when there is one), draw the pixel
//                               pattern (BltPattern.cpp) and read it back; a
//                               screendump taken after it shows the pattern
//   AdapterControl.efi biostext after release: the video BIOS's own mode 3 set
//                               (INT 10h AX=0003, its own font), then the line that
//                               release writes, so the two screendumps can be compared
//   AdapterControl.efi shot NAME  print "screendump NAME" through the console, then
//                               "SCREENSHOT NAME" on the serial port alone, and wait
//                               a second: the harness takes the screendump once the
//                               console has finished drawing, with nothing else
//                               printed meanwhile
//   AdapterControl.efi shotread NAME  as shot, then the whole screen read back through
//                               LegacyVideo's child (Blt VideoToBltBuffer) and reported
//                               on the serial port as its size and a 64-bit FNV-1a hash
//                               of the red, green and blue bytes of each pixel, rows top
//                               to bottom: the harness's screendump must hash the same
//   AdapterControl.efi probe    without LegacyVideo: take the controller from the
//                               firmware, have the legacy BIOS protocol install its
//                               ROM and answer a few INT 10h requests
//   AdapterControl.efi census   the firmware's handle count, its boot-services code
//                               pages and the number of LegacyVideo copies loaded
//   AdapterControl.efi unload   UnloadImage of LegacyVideo, as the shell's unload does
//   AdapterControl.efi adapters  one serial line per display controller: its place,
//                               ids, attributes, whether LegacyVideo manages it, its
//                               graphics children (LegacyVideo's and others'), mini port
//                               and text output
//   AdapterControl.efi shellroot  set the shell variable displayroot to the shell's
//                               number of the display controller's root bridge, for
//                               the shell's own disconnect and connect
//   AdapterControl.efi start    disconnect the display controller from every driver,
//                               then call LegacyVideo's Supported and Start on it
//                               directly, as a connect does, but with no other driver
//                               to fall back on: the statuses, the attributes before
//                               and after, and what LegacyVideo left on the controller
//                               (its opens, a mini port, a text output, children); a
//                               screendump before the Start and one after it
//   AdapterControl.efi soak C M  C cycles of disconnecting LegacyVideo from the
//                               controller and connecting it again, each followed by M
//                               graphics output mode sets with a Blt after each; after
//                               every cycle LegacyVideo's live allocations (counted by
//                               ResourceCount.cpp) and the handle count, on the serial
//                               port alone, as the console is off the child meanwhile
//
// With several display controllers the commands act on the one LegacyVideo manages, or
// without one on the first.
//
// A graphics child counts as LegacyVideo's only when LegacyVideo's binding manages the
// controller and opened its PCI I/O for that child: after a failed Start the firmware's
// own video driver may have taken the controller and made a child of its own.
//
// Every line it prints starts with "AdapterControl:".
//
// This file reads the command line and holds what the subcommands share; the
// subcommands themselves are in AdapterConnect.cpp (take, start, release, disconnect,
// line, biostext), AdapterModes.cpp (setmode, pattern, shot, shotread), AdapterReport.cpp
// (report, adapters, shellroot), AdapterUnloadSoak.cpp (census, unload, soak) and
// AdapterProbe.cpp (probe); AdapterQueries.cpp answers who holds the controller.
#include "AdapterControl.h"

#include "Protocol/LoadedImage.h"
#include "AdapterQueries.h"
#include "CommandLine.h"
#include "SerialLog.h"
#include "TestConsole.h"

namespace AdapterControl {

EFI_BOOT_SERVICES *gBS;

void Line(const char *Text) {
  TestPrint("AdapterControl: ");
  TestPrint(Text);
}

void PrintStatusLine(const char *What, EFI_STATUS Status) {
  Line(What);
  TestPrint(" ");
  TestPrintStatus(Status);
  TestPrintEnd();
}

// The serial line that asks the harness for a screendump, and a second for it to be taken.
void AskScreendump(const char *Name) {
  LogText("SCREENSHOT ");
  LogText(Name);
  LogEnd();
  gBS->Stall(1000000);
}

}  // namespace AdapterControl

using namespace AdapterControl;

namespace {

// With several display controllers, the one LegacyVideo manages is the one the other
// commands mean; without one, the first.
void PreferManagedController(EFI_HANDLE *Controller, EFI_PCI_IO_PROTOCOL **PciIo) {
  DisplayControllers Found;
  FindDisplayControllers(gBS, &Found);
  const EFI_HANDLE Driver = FindVideoDriver(gBS);
  for (UINTN I = 0; I < Found.Count; ++I)
    if (Driver != nullptr && ManagedByLegacyVideo(gBS, Found.Handles[I], Driver)) {
      *Controller = Found.Handles[I];
      *PciIo = Found.PciIo[I];
      return;
    }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI AdapterControlEntry(EFI_HANDLE ImageHandle,
                                                 EFI_SYSTEM_TABLE *SystemTable) {
  gBS = SystemTable->BootServices;
  TestConsoleInit(SystemTable);
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                          reinterpret_cast<VOID **>(&Image));
  if (EFI_ERROR(Status)) return Status;
  EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
  EFI_HANDLE Controller = FindDisplayController(gBS, &PciIo);
  if (Controller == nullptr) {
    Line("no display controller");
    TestPrintEnd();
    return EFI_NOT_FOUND;
  }
  PreferManagedController(&Controller, &PciIo);
  const CommandLine Arguments(Image);
  if (Arguments.Is(1, u"take")) Status = Take(Controller);
  else if (Arguments.Is(1, u"start")) Status = StartAlone(Controller, PciIo);
  else if (Arguments.Is(1, u"release")) Status = Release(Controller, true);
  else if (Arguments.Is(1, u"disconnect")) Status = Release(Controller, false);
  else if (Arguments.Is(1, u"line")) {
    WriteTextBuffer(ReleaseLine);
    Status = EFI_SUCCESS;
  }
  else if (Arguments.Is(1, u"report")) {
    ReportChildren(Controller);
    Status = EFI_SUCCESS;
  } else if (Arguments.Is(1, u"setmode") && Arguments.Number(2) >= 0)
    Status = SetChildMode(Controller, static_cast<UINT32>(Arguments.Number(2)));
  else if (Arguments.Is(1, u"pattern") && Arguments.Number(2) >= 0)
    Status = Pattern(Controller, static_cast<UINT32>(Arguments.Number(2)));
  else if (Arguments.Is(1, u"biostext")) Status = BiosText();
  else if ((Arguments.Is(1, u"shot") || Arguments.Is(1, u"shotread")) && Arguments.Count > 2) {
    CHAR16 Name[64];
    Arguments.Copy(2, Name, sizeof(Name) / sizeof(Name[0]));
    Status = Screenshot(Controller, Name, Arguments.Is(1, u"shotread"));
  }
  else if (Arguments.Is(1, u"probe")) Status = Probe(Controller, PciIo);
  else if (Arguments.Is(1, u"adapters")) Status = ReportAdapters();
  else if (Arguments.Is(1, u"shellroot")) Status = SetDisplayRootVariable(Controller);
  else if (Arguments.Is(1, u"census")) Status = Census();
  else if (Arguments.Is(1, u"unload")) Status = Unload();
  else if (Arguments.Is(1, u"soak") && Arguments.Number(2) > 0 && Arguments.Number(3) >= 0)
    Status = Soak(Controller, static_cast<UINTN>(Arguments.Number(2)),
                  static_cast<UINTN>(Arguments.Number(3)));
  else {
    Line("usage: AdapterControl.efi take|start|report|setmode <n>|pattern 24|32|4|release|disconnect|line|biostext|shot <name>|shotread <name>|probe|census|unload|soak <cycles> <mode-sets>");
    TestPrintEnd();
    Status = EFI_INVALID_PARAMETER;
  }
  PrintStatusLine("done:", Status);
  return Status;
}
