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
#include "Protocol/DriverBinding.h"
#include "Protocol/GraphicsOutput.h"
#include "Protocol/LegacyBios.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/PciIo.h"
#include "Protocol/SimpleTextOutput.h"
#include "Protocol/VgaMiniPort.h"
#include "AdapterControl.h"
#include "AdapterQueries.h"
#include "BltPattern.h"
#include "ResourceCount.h"
#include "SerialLog.h"
#include "Soak.h"
#include "Support.h"
#include "TestConsole.h"

namespace AdapterControl {

EFI_BOOT_SERVICES *gBS;

constexpr EFI_GUID SimpleTextOutGuid = gEfiSimpleTextOutProtocolGuid;
constexpr EFI_GUID ConsoleOutDeviceGuid = {
    0xD3B36F2C, 0xD551, 0x11D4, {0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

struct NamedGuid {
  const EFI_GUID *Guid;
  const char *Name;
};
constexpr NamedGuid KnownProtocols[] = {
    {&gEfiDevicePathProtocolGuid, "DevicePath"},
    {&gEfiGraphicsOutputProtocolGuid, "GraphicsOutput"},
    {&gEfiEdidDiscoveredProtocolGuid, "EdidDiscovered"},
    {&gEfiEdidActiveProtocolGuid, "EdidActive"},
    {&SimpleTextOutGuid, "SimpleTextOut"},
    {&ConsoleOutDeviceGuid, "ConsoleOutDevice"},
    {&gEfiPciIoProtocolGuid, "PciIo"},
};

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

void PrintPath(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  for (int Guard = 0; Guard < 16 && !IsEnd(Node); ++Guard, Node = NextNode(Node)) {
    const auto *Bytes = reinterpret_cast<const UINT8 *>(Node);
    TestPrint("/");
    if (Node->Type == ACPI_DEVICE_PATH && Node->SubType == 0x01) {
      TestPrint("PciRoot(");
      TestPrintHex(Bytes[8] | (Bytes[9] << 8) | (Bytes[10] << 16) | (static_cast<UINT32>(Bytes[11]) << 24));
      TestPrint(")");
    } else if (Node->Type == HARDWARE_DEVICE_PATH && Node->SubType == HW_PCI_DP) {
      TestPrint("Pci(");
      TestPrintHex(Bytes[5]);
      TestPrint(",");
      TestPrintHex(Bytes[4]);
      TestPrint(")");
    } else if (Node->Type == ACPI_DEVICE_PATH && Node->SubType == ACPI_ADR_DP) {
      TestPrint("AcpiAdr(");
      TestPrintHex(Bytes[4] | (Bytes[5] << 8) | (Bytes[6] << 16) | (static_cast<UINT32>(Bytes[7]) << 24));
      TestPrint(")");
    } else {
      TestPrint("Node(");
      TestPrintHex(Node->Type);
      TestPrint(",");
      TestPrintHex(Node->SubType);
      TestPrint(")");
    }
  }
}

void ReportMode(const char *Label, UINT32 Number, const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info) {
  Line(Label);
  TestPrint(" ");
  TestPrintDecimal(Number);
  TestPrint(": ");
  TestPrintDecimal(Info->HorizontalResolution);
  TestPrint("x");
  TestPrintDecimal(Info->VerticalResolution);
  TestPrint(" format=");
  TestPrintDecimal(Info->PixelFormat);
  TestPrint(" pixels-per-line=");
  TestPrintDecimal(Info->PixelsPerScanLine);
  TestPrintEnd();
}

// Every handle with graphics output below the controller's device path that is
// LegacyVideo's child; other drivers' children are only counted.
void ReportChildren(EFI_HANDLE Controller) {
  const EFI_HANDLE Driver = FindVideoDriver(gBS);
  Line("controller managed by LegacyVideo: ");
  TestPrint(ManagedByLegacyVideo(gBS, Controller, Driver) ? "yes" : "no");
  TestPrintEnd();
  EFI_DEVICE_PATH_PROTOCOL *ControllerPath = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiDevicePathProtocolGuid,
                                    reinterpret_cast<VOID **>(&ControllerPath)))) {
    Line("controller has no device path");
    TestPrintEnd();
    return;
  }
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  UINTN Children = 0, OtherChildren = 0;
  if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiGraphicsOutputProtocolGuid, nullptr,
                                         &Count, &Handles))) {
    for (UINTN I = 0; I < Count; ++I) {
      EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
      if (EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiDevicePathProtocolGuid,
                                        reinterpret_cast<VOID **>(&Path))) ||
          !StartsWith(Path, ControllerPath) || Handles[I] == Controller)
        continue;
      if (!LegacyVideoChild(gBS, Controller, Driver, Handles[I])) {
        ++OtherChildren;
        continue;
      }
      ++Children;
      Line("child path=");
      PrintPath(Path);
      TestPrintEnd();

      EFI_GUID **Guids = nullptr;
      UINTN GuidCount = 0;
      Line("child protocols:");
      if (!EFI_ERROR(gBS->ProtocolsPerHandle(Handles[I], &Guids, &GuidCount))) {
        UINTN Unknown = 0;
        for (UINTN G = 0; G < GuidCount; ++G) {
          const char *Name = nullptr;
          for (const NamedGuid &Known : KnownProtocols)
            if (SameGuid(*Known.Guid, *Guids[G])) Name = Known.Name;
          if (Name == nullptr) {
            ++Unknown;
            continue;
          }
          TestPrint(" ");
          TestPrint(Name);
        }
        TestPrint(" (others: ");
        TestPrintDecimal(Unknown);
        TestPrint(")");
        gBS->FreePool(Guids);
      }
      TestPrintEnd();

      const EFI_GUID *EdidGuids[2] = {&gEfiEdidDiscoveredProtocolGuid, &gEfiEdidActiveProtocolGuid};
      const char *EdidNames[2] = {"child edid-discovered size=", "child edid-active size="};
      for (int E = 0; E < 2; ++E) {
        EFI_EDID_PROTOCOL *Edid = nullptr;
        if (EFI_ERROR(gBS->HandleProtocol(Handles[I], EdidGuids[E], reinterpret_cast<VOID **>(&Edid))))
          continue;
        Line(EdidNames[E]);
        TestPrintDecimal(Edid->SizeOfEdid);
        TestPrintEnd();
      }

      EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = nullptr;
      gBS->HandleProtocol(Handles[I], &gEfiGraphicsOutputProtocolGuid, reinterpret_cast<VOID **>(&Gop));
      Line("child gop max-mode=");
      TestPrintDecimal(Gop->Mode->MaxMode);
      TestPrint(" mode=");
      TestPrintDecimal(Gop->Mode->Mode);
      TestPrint(" frame-buffer=");
      TestPrintHex(Gop->Mode->FrameBufferBase);
      TestPrint(" size=");
      TestPrintHex(Gop->Mode->FrameBufferSize);
      TestPrintEnd();
      ReportMode("child gop current", Gop->Mode->Mode, Gop->Mode->Info);
      for (UINT32 M = 0; M < Gop->Mode->MaxMode; ++M) {
        UINTN Size = 0;
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = nullptr;
        const EFI_STATUS Status = Gop->QueryMode(Gop, M, &Size, &Info);
        if (EFI_ERROR(Status)) {
          PrintStatusLine("child gop QueryMode failed", Status);
          continue;
        }
        ReportMode("child gop mode", M, Info);
        gBS->FreePool(Info);
      }
    }
    gBS->FreePool(Handles);
  }
  Line("graphics children=");
  TestPrintDecimal(Children);
  TestPrintEnd();
  if (OtherChildren != 0) {
    Line("other drivers' graphics children=");
    TestPrintDecimal(OtherChildren);
    TestPrintEnd();
  }
}

// The graphics output of LegacyVideo's graphics child of the controller, and its handle.
EFI_GRAPHICS_OUTPUT_PROTOCOL *ChildGraphicsOutput(EFI_HANDLE Controller, EFI_HANDLE *ChildOut) {
  const EFI_HANDLE Driver = FindVideoDriver(gBS);
  EFI_DEVICE_PATH_PROTOCOL *ControllerPath = nullptr;
  if (EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiDevicePathProtocolGuid,
                                    reinterpret_cast<VOID **>(&ControllerPath))))
    return nullptr;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiGraphicsOutputProtocolGuid, nullptr,
                                        &Count, &Handles)))
    return nullptr;
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Found = nullptr;
  for (UINTN I = 0; I < Count && Found == nullptr; ++I) {
    EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
    if (Handles[I] == Controller ||
        EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiDevicePathProtocolGuid,
                                      reinterpret_cast<VOID **>(&Path))) ||
        !StartsWith(Path, ControllerPath) || !LegacyVideoChild(gBS, Controller, Driver, Handles[I]))
      continue;
    gBS->HandleProtocol(Handles[I], &gEfiGraphicsOutputProtocolGuid,
                        reinterpret_cast<VOID **>(&Found));
    if (ChildOut != nullptr) *ChildOut = Handles[I];
  }
  gBS->FreePool(Handles);
  return Found;
}

// The serial line that asks the harness for a screendump, and a second for it to be taken.
void AskScreendump(const char *Name) {
  LogText("SCREENSHOT ");
  LogText(Name);
  LogEnd();
  gBS->Stall(1000000);
}


// ---- several display adapters ---------------------------------------------------------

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

// One serial line per display controller ("AdapterControl: adapter 00:02.0 ..."): its
// place, vendor and device, the attributes enabled, whether LegacyVideo manages it, the
// graphics children below it (LegacyVideo's and others'), and whether the controller
// itself carries a mini port or a text output. The console draws on the screens under
// test, so nothing is printed through it.
EFI_STATUS ReportAdapters() {
  DisplayControllers Found;
  FindDisplayControllers(gBS, &Found);
  const EFI_HANDLE Driver = FindVideoDriver(gBS);
  UINTN GopCount = 0;
  EFI_HANDLE *Gops = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiGraphicsOutputProtocolGuid, nullptr,
                                        &GopCount, &Gops)))
    GopCount = 0;
  for (UINTN I = 0; I < Found.Count; ++I) {
    EFI_PCI_IO_PROTOCOL *PciIo = Found.PciIo[I];
    UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
    (void)PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function);
    UINT32 Id = 0;
    (void)PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, 0, 1, &Id);
    UINT64 Attributes = 0;
    (void)PciIo->Attributes(PciIo, EfiPciIoAttributeOperationGet, 0, &Attributes);
    EFI_DEVICE_PATH_PROTOCOL *ControllerPath = nullptr;
    UINTN Own = 0, Others = 0;
    if (!EFI_ERROR(gBS->HandleProtocol(Found.Handles[I], &gEfiDevicePathProtocolGuid,
                                       reinterpret_cast<VOID **>(&ControllerPath))))
      for (UINTN G = 0; G < GopCount; ++G) {
        EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
        if (Gops[G] == Found.Handles[I] ||
            EFI_ERROR(gBS->HandleProtocol(Gops[G], &gEfiDevicePathProtocolGuid,
                                          reinterpret_cast<VOID **>(&Path))) ||
            !StartsWith(Path, ControllerPath))
          continue;
        if (Driver != nullptr && LegacyVideoChild(gBS, Found.Handles[I], Driver, Gops[G]))
          ++Own;
        else
          ++Others;
      }
    LogText("AdapterControl: adapter ");
    LogHex(Bus, 2);
    LogText(":");
    LogHex(Device, 2);
    LogText(".");
    LogHex(Function, 1);
    LogText(" id ");
    LogHex(Id & 0xFFFF, 4);
    LogText(":");
    LogHex(Id >> 16, 4);
    LogText(" attributes ");
    LogHex(Attributes, 8);
    LogText(" legacyvideo ");
    LogText(Driver != nullptr && ManagedByLegacyVideo(gBS, Found.Handles[I], Driver) ? "yes" : "no");
    LogText(" children ");
    LogDecimal(Own);
    LogText(" other-children ");
    LogDecimal(Others);
    LogText(" miniport ");
    LogText(HasProtocol(gBS, Found.Handles[I], gEfiVgaMiniPortProtocolGuid) ? "yes" : "no");
    LogText(" textout ");
    LogText(HasProtocol(gBS, Found.Handles[I], gEfiSimpleTextOutProtocolGuid) ? "yes" : "no");
    LogEnd();
  }
  if (Gops != nullptr) gBS->FreePool(Gops);
  return Found.Count != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

// The first members of the UEFI Shell protocol, all that this tool uses of it.
struct ShellProtocolHead {
  VOID *Execute;
  VOID *GetEnv;
  EFI_STATUS(EFIAPI *SetEnv)(const CHAR16 *Name, const CHAR16 *Value, BOOLEAN Volatile);
};
constexpr EFI_GUID ShellProtocolGuid = {
    0x6302D008, 0x7F9B, 0x4F30, {0x87, 0xAC, 0x60, 0xC9, 0xFE, 0xF5, 0xDA, 0x4E}};
constexpr EFI_GUID PciRootBridgeIoProtocolGuid = {
    0x2F707EBB, 0x4A1A, 0x11D4, {0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

// The shell numbers handles in the firmware's handle order as it first lists them, and a
// root bridge outlives every reconnect: its number is its place in that order. Sets the
// shell variable displayroot to the number of the display controller's root bridge, so
// that a script can give it to the shell's own disconnect and connect.
EFI_STATUS SetDisplayRootVariable(EFI_HANDLE Controller) {
  EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(Controller, &gEfiDevicePathProtocolGuid,
                                          reinterpret_cast<VOID **>(&Path));
  if (EFI_ERROR(Status)) return Status;
  EFI_HANDLE Root = nullptr;
  Status = gBS->LocateDevicePath(&PciRootBridgeIoProtocolGuid, &Path, &Root);
  if (EFI_ERROR(Status)) return Status;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  Status = gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Status;
  UINTN Number = 0;
  for (UINTN I = 0; I < Count && Number == 0; ++I)
    if (Handles[I] == Root) Number = I + 1;
  gBS->FreePool(Handles);
  if (Number == 0) return EFI_NOT_FOUND;
  CHAR16 Text[17];
  UINTN Digits = 0;
  for (UINTN Rest = Number; Rest != 0 || Digits == 0; Rest >>= 4) ++Digits;
  Text[Digits] = 0;
  for (UINTN I = 0, Rest = Number; I < Digits; ++I, Rest >>= 4)
    Text[Digits - 1 - I] = static_cast<CHAR16>("0123456789ABCDEF"[Rest & 0xF]);
  ShellProtocolHead *Shell = nullptr;
  Status = gBS->LocateProtocol(&ShellProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Shell));
  if (EFI_ERROR(Status)) return Status;
  Status = Shell->SetEnv(u"displayroot", Text, TRUE);
  LogText("AdapterControl: display root bridge is shell handle ");
  LogHex(Number, 2);
  LogEnd();
  return Status;
}

// The command line split at spaces: Arguments[0] is the program name.
struct CommandLine {
  static constexpr UINTN MaxArguments = 4;
  const CHAR16 *Start[MaxArguments];
  UINTN Length[MaxArguments];
  UINTN Count;

  explicit CommandLine(const EFI_LOADED_IMAGE_PROTOCOL *Image) : Start{}, Length{}, Count(0) {
    const auto *Options = static_cast<const CHAR16 *>(Image->LoadOptions);
    const UINTN Size = Options == nullptr ? 0 : Image->LoadOptionsSize / sizeof(CHAR16);
    UINTN I = 0;
    while (Count < MaxArguments) {
      while (I < Size && Options[I] == u' ') ++I;
      if (I >= Size || Options[I] == 0) break;
      Start[Count] = Options + I;
      while (I < Size && Options[I] != u' ' && Options[I] != 0) ++I;
      Length[Count] = static_cast<UINTN>(Options + I - Start[Count]);
      ++Count;
    }
  }

  bool Is(UINTN Index, const char16_t *Word) const {
    if (Index >= Count) return false;
    UINTN J = 0;
    while (J < Length[Index] && Word[J] != 0 && Start[Index][J] == Word[J]) ++J;
    return J == Length[Index] && Word[J] == 0;
  }

  // Copies the argument at Index into Out (at most OutLength - 1 characters, ended by 0).
  void Copy(UINTN Index, CHAR16 *Out, UINTN OutLength) const {
    UINTN J = 0;
    for (; Index < Count && J < Length[Index] && J + 1 < OutLength; ++J) Out[J] = Start[Index][J];
    Out[J] = 0;
  }

  // The decimal number at Index, or -1.
  INT64 Number(UINTN Index) const {
    if (Index >= Count || Length[Index] == 0) return -1;
    INT64 Value = 0;
    for (UINTN J = 0; J < Length[Index]; ++J) {
      if (Start[Index][J] < u'0' || Start[Index][J] > u'9') return -1;
      Value = Value * 10 + (Start[Index][J] - u'0');
    }
    return Value;
  }
};

}  // namespace AdapterControl

using namespace AdapterControl;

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
