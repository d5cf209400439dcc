// AdapterControl's subcommands on the graphics output of LegacyVideo's child
// (test-only): setmode, pattern, shot, shotread.
#include "AdapterControl.h"

#include "BltPattern.h"
#include "SerialLog.h"
#include "TestConsole.h"

namespace AdapterControl {

namespace {

// The screen as LegacyVideo's child holds it, reported as "AdapterControl: screen
// WxH fnv1a=<hash>" on the serial port alone (the console draws on that screen).
EFI_STATUS ReportScreenHash(EFI_HANDLE Controller) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = ChildGraphicsOutput(Controller);
  if (Gop == nullptr) {
    LogText("AdapterControl: screen: no LegacyVideo child");
    LogEnd();
    return EFI_NOT_FOUND;
  }
  const UINT32 Width = Gop->Mode->Info->HorizontalResolution;
  const UINT32 Height = Gop->Mode->Info->VerticalResolution;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Row = nullptr;
  EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, Width * sizeof(*Row),
                                        reinterpret_cast<VOID **>(&Row));
  UINT64 Hash = 0xCBF29CE484222325ULL;
  for (UINT32 Y = 0; !EFI_ERROR(Status) && Y < Height; ++Y) {
    Status = Gop->Blt(Gop, Row, EfiBltVideoToBltBuffer, 0, Y, 0, 0, Width, 1, 0);
    for (UINT32 X = 0; !EFI_ERROR(Status) && X < Width; ++X) {
      const UINT8 Bytes[3] = {Row[X].Red, Row[X].Green, Row[X].Blue};
      for (const UINT8 Byte : Bytes) Hash = (Hash ^ Byte) * 0x100000001B3ULL;
    }
  }
  if (Row != nullptr) gBS->FreePool(Row);
  LogText("AdapterControl: screen ");
  LogDecimal(Width);
  LogText("x");
  LogDecimal(Height);
  if (EFI_ERROR(Status)) {
    LogText(" read back failed 0x");
    LogHex(Status, 16);
  } else {
    LogText(" fnv1a=");
    LogHex(Hash, 16);
  }
  LogEnd();
  return Status;
}

// Bits per pixel of a mode as its information tells them: 24-bit pixels have colour
// masks and no reserved bits.
UINT32 DepthOf(const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION &Info) {
  switch (Info.PixelFormat) {
    case PixelRedGreenBlueReserved8BitPerColor:
    case PixelBlueGreenRedReserved8BitPerColor:
      return 32;
    case PixelBitMask:
      return Info.PixelInformation.ReservedMask != 0 ? 32 : 24;
    default:
      return 4;
  }
}

// The mode of the given depth, 800x600 when there is one, else the first.
bool FindModeOfDepth(EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop, UINT32 Depth, UINT32 *Found) {
  bool Any = false;
  for (UINT32 M = 0; M < Gop->Mode->MaxMode; ++M) {
    UINTN Size = 0;
    EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = nullptr;
    if (EFI_ERROR(Gop->QueryMode(Gop, M, &Size, &Info))) continue;
    const bool Fits = DepthOf(*Info) == Depth;
    const bool Preferred = Info->HorizontalResolution == 800 && Info->VerticalResolution == 600;
    gBS->FreePool(Info);
    if (!Fits) continue;
    if (!Any || Preferred) *Found = M;
    if (Preferred) return true;
    Any = true;
  }
  return Any;
}

// CPUID's SSSE3 bit: on a processor with it the driver converts 24-bit rows through its
// byte shuffle, without it field by field. The report names it so that a test knows
// which of the two drew the pattern.
bool ProcessorReportsSsse3() {
  UINT32 Eax = 1, Ebx, Ecx = 0, Edx;
  __asm__("cpuid" : "+a"(Eax), "=b"(Ebx), "+c"(Ecx), "=d"(Edx));
  return (Ecx >> 9) & 1;
}

}  // namespace

// "screendump <Name>" through the console, then the screendump asked for on the serial
// port; with ReadBack, the screen read back through LegacyVideo's child and hashed.
EFI_STATUS Screenshot(EFI_HANDLE Controller, const CHAR16 *Name, bool ReadBack) {
  Line("screendump ");
  TestPrintWide(Name);
  TestPrintEnd();
  // The console writes to the serial terminal before it draws on the screen; a line
  // written to the port directly reaches the harness only after the drawing is done.
  char Ascii[64];
  UINTN Length = 0;
  for (; Name[Length] != 0; ++Length) Ascii[Length] = static_cast<char>(Name[Length]);
  Ascii[Length] = '\0';
  AskScreendump(Ascii);
  return ReadBack ? ReportScreenHash(Controller) : EFI_SUCCESS;
}

EFI_STATUS SetChildMode(EFI_HANDLE Controller, UINT32 Mode) {
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = ChildGraphicsOutput(Controller);
  if (Gop == nullptr) {
    Line("no graphics child");
    TestPrintEnd();
    return EFI_NOT_FOUND;
  }
  const EFI_STATUS Status = Gop->SetMode(Gop, Mode);
  PrintStatusLine("SetMode:", Status);
  ReportChildren(Controller);
  return Status;
}

// The pattern in the mode of the given depth. The firmware's console is disconnected
// from the child first, so that nothing but the pattern is drawn until the screendump.
EFI_STATUS Pattern(EFI_HANDLE Controller, UINT32 Depth) {
  EFI_HANDLE Child = nullptr;
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = ChildGraphicsOutput(Controller, &Child);
  if (Gop == nullptr) {
    Line("no graphics child of LegacyVideo");
    TestPrintEnd();
    return EFI_NOT_FOUND;
  }
  UINT32 Mode = 0;
  if (!FindModeOfDepth(Gop, Depth, &Mode)) {
    Line("no mode of depth ");
    TestPrintDecimal(Depth);
    TestPrintEnd();
    return EFI_NOT_FOUND;
  }
  PrintStatusLine("disconnect the console from the child:",
                  gBS->DisconnectController(Child, nullptr, nullptr));
  EFI_STATUS Status = Gop->SetMode(Gop, Mode);
  PrintStatusLine("SetMode:", Status);
  if (EFI_ERROR(Status)) return Status;
  const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = Gop->Mode->Info;
  const bool Planar = Info->PixelFormat == PixelBltOnly;
  if (DepthOf(*Info) != Depth) return EFI_DEVICE_ERROR;
  const BltPatternResult Result = DrawBltPattern(gBS, Gop, Planar);
  Line("pattern mode ");
  PrintModeWords(Mode, *Info);
  TestPrint(" read-back differing pixels=");
  TestPrintDecimal(Result.DifferingPixels);
  TestPrint(" of ");
  TestPrintDecimal(Result.Pixels);
  TestPrint(" status ");
  TestPrintStatus(Result.Status);
  TestPrint(ProcessorReportsSsse3() ? " ssse3=1" : " ssse3=0");
  TestPrintEnd();
  return Result.Status;
}

}  // namespace AdapterControl
