// AdapterControl's reports (test-only): report (LegacyVideo's graphics children of the
// controller: protocols, graphics output modes, EDID sizes), adapters (one serial line
// per display controller), shellroot (the shell variable naming the display
// controller's root bridge).
#include "AdapterControl.h"

#include "Protocol/SimpleTextOutput.h"
#include "Protocol/VgaMiniPort.h"
#include "AdapterQueries.h"
#include "SerialLog.h"
#include "Support.h"
#include "TestConsole.h"

namespace AdapterControl {

namespace {

// A local copy the table below can point at; SameGuid compares GUIDs by value, so the copy matches
// the same protocol as the original.
constexpr EFI_GUID SimpleTextOutGuid = gEfiSimpleTextOutProtocolGuid;

// Pairs a protocol GUID with the short name printed for it in the child protocol list.
struct NamedGuid {
  const EFI_GUID *Guid;
  const char *Name;
};
// Protocols named in a child's protocol line; any GUID on the handle that matches none of these is
// only counted under "others".
constexpr NamedGuid KnownProtocols[] = {
    {&gEfiDevicePathProtocolGuid, "DevicePath"},
    {&gEfiGraphicsOutputProtocolGuid, "GraphicsOutput"},
    {&gEfiEdidDiscoveredProtocolGuid, "EdidDiscovered"},
    {&gEfiEdidActiveProtocolGuid, "EdidActive"},
    {&SimpleTextOutGuid, "SimpleTextOut"},
    {&ConsoleOutDeviceGuid, "ConsoleOutDevice"},
    {&gEfiPciIoProtocolGuid, "PciIo"},
};

// Prints a device path as "/Node/Node...", decoding PCI root, PCI and ACPI address nodes and
// showing every other node as its type and subtype in hex.
void PrintPath(const EFI_DEVICE_PATH_PROTOCOL *Node) {
  // Guard stops the walk after 16 nodes whatever the path holds, so printing stays bounded even
  // before an end node is reached.
  for (int Guard = 0; Guard < 16 && !IsEnd(Node); ++Guard, Node = NextNode(Node)) {
    const auto *Bytes = reinterpret_cast<const UINT8 *>(Node);
    TestPrint("/");
    if (Node->Type == ACPI_DEVICE_PATH && Node->SubType == 0x01) {
      TestPrint("PciRoot(");
      // Bytes 8 to 11 are assembled little-endian; casting the top byte to UINT32 keeps the shift
      // by 24 out of signed int range when that byte is 0x80 or more.
      TestPrintHex(Bytes[8] | (Bytes[9] << 8) | (Bytes[10] << 16) | (static_cast<UINT32>(Bytes[11]) << 24));
      TestPrint(")");
    } else if (Node->Type == HARDWARE_DEVICE_PATH && Node->SubType == HW_PCI_DP) {
      TestPrint("Pci(");
      // Byte 5 is the device and byte 4 the function, so the node prints as Pci(device,function),
      // in hex.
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

// One line "Label N: WxH format=F pixels-per-line=P"; Info must point at valid mode information.
void ReportMode(const char *Label, UINT32 Number, const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info) {
  Line(Label);
  TestPrint(" ");
  PrintModeWords(Number, *Info);
  TestPrint(" pixels-per-line=");
  TestPrintDecimal(Info->PixelsPerScanLine);
  TestPrintEnd();
}

// The first members of the UEFI Shell protocol, all that this tool uses of it.
struct ShellProtocolHead {
  // Execute and GetEnv are held only as untyped pointers so that SetEnv lands at its place in the
  // protocol's layout.
  VOID *Execute;
  VOID *GetEnv;
  EFI_STATUS(EFIAPI *SetEnv)(const CHAR16 *Name, const CHAR16 *Value, BOOLEAN Volatile);
};
// The GUID LocateProtocol uses to find the shell protocol.
constexpr EFI_GUID ShellProtocolGuid = {
    0x6302D008, 0x7F9B, 0x4F30, {0x87, 0xAC, 0x60, 0xC9, 0xFE, 0xF5, 0xDA, 0x4E}};
// The GUID LocateDevicePath uses to find the root bridge above the controller.
constexpr EFI_GUID PciRootBridgeIoProtocolGuid = {
    0x2F707EBB, 0x4A1A, 0x11D4, {0x9A, 0x38, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

}  // namespace

// Writes only the words of a mode; the caller opens and ends the line, as ReportMode does.
void PrintModeWords(UINT32 Number, const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &Info) {
  TestPrintDecimal(Number);
  TestPrint(": ");
  TestPrintDecimal(Info.HorizontalResolution);
  TestPrint("x");
  TestPrintDecimal(Info.VerticalResolution);
  TestPrint(" format=");
  TestPrintDecimal(Info.PixelFormat);
}

// Every handle with graphics output below the controller's device path that is
// LegacyVideo's child; other drivers' children are only counted.
void ReportChildren(EFI_HANDLE Controller) {
  const EFI_HANDLE Driver = FindVideoDriver(gBS);
  Line("controller managed by LegacyVideo: ");
  TestPrint(ManagedByLegacyVideo(gBS, Controller, Driver) ? "yes" : "no");
  TestPrintEnd();
  EFI_DEVICE_PATH_PROTOCOL *ControllerPath = nullptr;
  // A child is matched by its device path starting with the controller's, so without that path
  // nothing can be matched and the report ends here.
  if (EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiDevicePathProtocolGuid,
                                    reinterpret_cast<VOID **>(&ControllerPath)))) {
    Line("controller has no device path");
    TestPrintEnd();
    return;
  }
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  UINTN Children = 0, OtherChildren = 0;
  // If no handle has graphics output, the loop is skipped and both totals below print as zero.
  if (!EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiGraphicsOutputProtocolGuid, nullptr,
                                         &Count, &Handles))) {
    for (UINTN I = 0; I < Count; ++I) {
      EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
      // The controller is skipped explicitly because its own path trivially starts with itself.
      if (EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiDevicePathProtocolGuid,
                                        reinterpret_cast<VOID **>(&Path))) ||
          !StartsWith(Path, ControllerPath) || Handles[I] == Controller)
        continue;
      // Handles below the controller that LegacyVideo did not create are only counted, not
      // described.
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
      // ProtocolsPerHandle allocates the GUID array, which is freed with FreePool once the names
      // are printed.
      if (!EFI_ERROR(gBS->ProtocolsPerHandle(Handles[I], &Guids, &GuidCount))) {
        UINTN Unknown = 0;
        for (UINTN G = 0; G < GuidCount; ++G) {
          const char *Name = nullptr;
          // The search does not stop at a match; with no duplicate GUIDs in the table at most one
          // name is found.
          for (const NamedGuid &Known : KnownProtocols)
            if (SameGuid(*Known.Guid, *Guids[G])) Name = Known.Name;
          if (Name == nullptr) {
            ++Unknown;
            continue;
          }
          TestPrint(" ");
          TestPrint(Name);
        }
        // The count of unnamed protocols is printed even when it is zero, so the line's format
        // never changes.
        TestPrint(" (others: ");
        TestPrintDecimal(Unknown);
        TestPrint(")");
        gBS->FreePool(Guids);
      }
      TestPrintEnd();

      // A line is printed only for each EDID protocol the child carries; a missing one leaves no
      // line at all.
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
      // The handle came from the list of graphics output handles, so it carries the protocol.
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
      // The current mode comes straight from Mode->Info, without a QueryMode call.
      ReportMode("child gop current", Gop->Mode->Mode, Gop->Mode->Info);
      for (UINT32 M = 0; M < Gop->Mode->MaxMode; ++M) {
        UINTN Size = 0;
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = nullptr;
        // QueryMode allocates Info from pool, which is freed after the report; a failing mode is
        // logged and the loop moves on to the next one.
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
  // Uses the same filter as ReportChildren and returns the first match; null when the controller
  // has no path, no handle has graphics output, or no child matches. ChildOut receives the handle
  // of the match.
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
  // Found ending non-null stops the walk, so later children are never looked at.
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
  // With no graphics output handles, GopCount is zero and every adapter still gets its line with
  // zero children.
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
    // Without a device path the controller's children cannot be matched, and both counts stay at
    // zero.
    if (!EFI_ERROR(gBS->HandleProtocol(Found.Handles[I], &gEfiDevicePathProtocolGuid,
                                       reinterpret_cast<VOID **>(&ControllerPath))))
      for (UINTN G = 0; G < GopCount; ++G) {
        EFI_DEVICE_PATH_PROTOCOL *Path = nullptr;
        if (Gops[G] == Found.Handles[I] ||
            EFI_ERROR(gBS->HandleProtocol(Gops[G], &gEfiDevicePathProtocolGuid,
                                          reinterpret_cast<VOID **>(&Path))) ||
            !StartsWith(Path, ControllerPath))
          continue;
        // Without LegacyVideo's driver handle every child below the controller counts as another
        // driver's.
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
  // The buffer is freed only when LocateHandleBuffer allocated one.
  if (Gops != nullptr) gBS->FreePool(Gops);
  // Adapters found are logged either way; EFI_NOT_FOUND only says there were none.
  return Found.Count != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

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
  // LocateDevicePath finds the handle carrying the root bridge protocol that matches the longest
  // prefix of the controller's path, and advances Path past that prefix.
  Status = gBS->LocateDevicePath(&PciRootBridgeIoProtocolGuid, &Path, &Root);
  if (EFI_ERROR(Status)) return Status;
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  // Every handle, in firmware order, gives the position the shell numbers from.
  Status = gBS->LocateHandleBuffer(AllHandles, nullptr, nullptr, &Count, &Handles);
  if (EFI_ERROR(Status)) return Status;
  UINTN Number = 0;
  // Numbers are 1-based: a root bridge at index 4 of the list becomes 5. Zero is left to mean not
  // found.
  for (UINTN I = 0; I < Count && Number == 0; ++I)
    if (Handles[I] == Root) Number = I + 1;
  gBS->FreePool(Handles);
  if (Number == 0) return EFI_NOT_FOUND;
  CHAR16 Text[17];
  UINTN Digits = 0;
  // Counts hex digits, at least one; 26 (0x1A) gives 2. Text has room for the 16 digits of a
  // 64-bit value and the terminator.
  for (UINTN Rest = Number; Rest != 0 || Digits == 0; Rest >>= 4) ++Digits;
  Text[Digits] = 0;
  for (UINTN I = 0, Rest = Number; I < Digits; ++I, Rest >>= 4)
    Text[Digits - 1 - I] = static_cast<CHAR16>("0123456789ABCDEF"[Rest & 0xF]);
  ShellProtocolHead *Shell = nullptr;
  Status = gBS->LocateProtocol(&ShellProtocolGuid, nullptr, reinterpret_cast<VOID **>(&Shell));
  if (EFI_ERROR(Status)) return Status;
  // Passing TRUE for the Volatile parameter asks the shell for a volatile variable.
  Status = Shell->SetEnv(u"displayroot", Text, TRUE);
  // The number is logged whether or not SetEnv succeeded; its status is what the function returns.
  LogText("AdapterControl: display root bridge is shell handle ");
  LogHex(Number, 2);
  LogEnd();
  return Status;
}

}  // namespace AdapterControl
