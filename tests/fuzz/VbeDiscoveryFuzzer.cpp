// A hostile video BIOS behind a display controller, driven through the driver-model
// dispatcher as firmware drives it. The input describes the BIOS: controller block
// (answer, signature, version, memory size, where VideoModePtr points), a mode list of
// any length with or without its end marker (longer than 1,024 words, or repeated to the
// end of real-mode memory), mode information blocks with any numbers, attributes,
// resolutions, scan lines, colour fields and frame-buffer address (0, or near 4 GiB), the EDID
// answer, which mode-information and set-mode calls fail, and which allocations fail.
// Each run connects the controller, makes a few graphics calls on a graphics child if
// one appears, disconnects, and then nothing may be left allocated or published.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "BltCalls.h"
#include "EdidBuilder.h"
#include "LegacyBios.h"
#include "LowMemory.h"
#include "PciController.h"
#include "Platform.h"
#include "VbeBios.h"
#include "VgaPlanes.h"
#include "VgaTextScreen.h"
#include "VideoDriver.h"

namespace {

using namespace fuzz;
using Pixel = EFI_GRAPHICS_OUTPUT_BLT_PIXEL;

constexpr UINTN MaxModes = 12;
constexpr UINTN MaxListWords = 110;  // what fits the controller block's reserved area
constexpr UINTN FrameBufferCap = 2 * 1024 * 1024;  // 800x600 at 32 bits, and no more
constexpr EFI_PHYSICAL_ADDRESS RomArea = 0xC0000;

struct Size {
  UINT16 X, Y;
};
constexpr Size Sizes[] = {{640, 480}, {800, 600}, {1024, 768}, {320, 200}, {8, 630}, {300, 46}, {800, 160}};
constexpr UINT8 Depths[] = {24, 32, 16, 15, 8, 4, 0, 255};
constexpr UINT16 Versions[] = {0x0102, 0x0200, 0x0201, 0x0300, 0x0301, 0x0000, 0xFFFF};

sim::VbeColourField DrawField(Input &In) {
  return {In.Range<UINT8>(0, 10), In.Byte() % 4 == 0 ? In.Byte() : In.Range<UINT8>(0, 31)};
}

// Bytes of the frame the driver measures: the scan line of the field its version says
// applies (banked below VBE 3.0, linear from 3.0 on) times the lines.
UINT64 DriverFrameBytes(const sim::VbeModeSpec &M, UINT16 Version) {
  return static_cast<UINT64>(Version >= 0x0300 ? M.LinearScanLine() : M.BankedScanLine()) * M.YResolution;
}

sim::VbeModeSpec DrawMode(Input &In, UINT16 Version) {
  sim::VbeModeSpec M;
  const UINT8 Kind = In.Byte();
  M.Number = Kind < 224 ? static_cast<UINT16>(0x100 | In.Byte()) : In.Word();
  if (In.Byte() % 4 == 0) {
    M.XResolution = In.Range<UINT16>(0, 64);
    M.YResolution = In.Range<UINT16>(0, 64);
  } else {
    const Size &S = Sizes[In.Byte() % (sizeof(Sizes) / sizeof(Sizes[0]))];
    M.XResolution = S.X;
    M.YResolution = S.Y;
  }
  const UINT8 Depth = In.Byte();
  M.BitsPerPixel = Depth < 192 ? Depths[Depth % 2] : Depths[Depth % (sizeof(Depths) / sizeof(Depths[0]))];
  // The usual layout for the depth, then whatever the BIOS makes of it.
  M = sim::DirectColourMode(M.Number, M.XResolution, M.YResolution, M.BitsPerPixel);
  const UINT8 Shape = In.Byte();
  if (Shape & 0x01) M.ModeAttributes = In.Word();
  if (Shape & 0x02) M.BytesPerScanLine = In.Range<UINT16>(0, 4096);
  if (Shape & 0x04) M.LinBytesPerScanLine = In.Range<UINT16>(0, 4096);
  if (Shape & 0x08) M.Banked = sim::VbeColourLayout{DrawField(In), DrawField(In), DrawField(In), DrawField(In)};
  if (Shape & 0x10) M.Linear = sim::VbeColourLayout{DrawField(In), DrawField(In), DrawField(In), DrawField(In)};
  if (Shape & 0x20) M.PhysBasePtr = 0;  // the only other address a host run can take
  // A frame buffer just below 4 GiB that ends beyond it: never host memory, so a mode
  // like this may be asked about but must never be offered.
  const UINT64 Frame = DriverFrameBytes(M, Version);
  if ((Shape & 0x40) && Frame >= 2)
    M.PhysBasePtr = static_cast<UINT32>(0x100000000 - In.Range<UINT64>(1, Frame - 1));
  return M;
}

std::array<UINT8, 128> DrawEdid(Input &In) {
  sim::EdidBuilder B;
  // Drawn one by one: the order of a call's arguments is the compiler's.
  if (In.Bool()) {
    const UINT8 Byte23 = In.Byte(), Byte24 = In.Byte(), Byte25 = In.Byte();
    B.Established(Byte23, Byte24, Byte25);
  } else {
    for (UINTN Slot = 0; Slot < sim::EdidBuilder::StandardCount; ++Slot) {
      if (!In.Bool()) continue;
      const UINT8 First = In.Byte(), Second = In.Byte();
      B.Standard(Slot, First, Second);
    }
  }
  if (In.Byte() % 8 == 0) B.BreakChecksum(In.Range<UINT8>(1, 255));
  if (In.Byte() % 8 == 0) {
    // Raw bytes, the checksum left as they fall.
    std::array<UINT8, 128> Raw;
    In.Bytes(Raw.data(), Raw.size());
    return Raw;
  }
  return B.Build();
}

// A few calls of a hostile graphics consumer on the published child.
void UseGraphics(Input &In, sim::Platform &Sim, EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop) {
  // Until a switch to an existing mode fails, the current mode draws every rectangle
  // that fits it.
  bool SwitchFailed = false;
  for (UINTN Step = 0, Steps = In.Range<UINTN>(0, 8); Step < Steps; ++Step) {
    const UINT8 What = In.Byte() % 8;
    if (What == 0) {
      UINTN SizeOfInfo = 0;
      EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = nullptr;
      const UINT32 Number = In.Bool() ? In.Dword() : In.Range<UINT32>(0, 4);
      if (Gop->QueryMode(Gop, Number, &SizeOfInfo, &Info) == EFI_SUCCESS) {
        FUZZ_CHECK(Number < Gop->Mode->MaxMode && SizeOfInfo == sizeof(*Info) && Info != nullptr, "QueryMode");
        FUZZ_CHECK(Sim.BootServicesTable()->FreePool(Info) == EFI_SUCCESS, "the mode record is pool");
      }
      continue;
    }
    if (What == 1) {
      const UINT32 Number = In.Bool() ? In.Dword() : In.Range<UINT32>(0, 4);
      if (EFI_ERROR(Gop->SetMode(Gop, Number)) && Number < Gop->Mode->MaxMode) SwitchFailed = true;
      continue;
    }
    const UINTN Columns = Gop->Mode->Info->HorizontalResolution;
    const UINTN Rows = Gop->Mode->Info->VerticalResolution;
    const Call C = DrawCall(In, Columns, Rows);
    const bool Accept = Acceptable(C, Columns, Rows);
    UINTN Bytes = RefusedBufferPixels * sizeof(Pixel);
    if (Accept && !SizeCallerBuffer(C, &Bytes)) continue;
    std::vector<UINT8> Buffer(Bytes < sizeof(Pixel) ? sizeof(Pixel) : Bytes, CallerFill);
    const EFI_STATUS Status =
        Gop->Blt(Gop, reinterpret_cast<Pixel *>(Buffer.data()), static_cast<EFI_GRAPHICS_OUTPUT_BLT_OPERATION>(C.Operation),
                 C.SourceX, C.SourceY, C.DestinationX, C.DestinationY, C.Width, C.Height, C.Delta);
    FUZZ_CHECK(Sim.Boot().CurrentTpl() == TPL_APPLICATION, "task priority left raised");
    if (Accept && !SwitchFailed) FUZZ_CHECK(Status == EFI_SUCCESS, "Blt refused a good rectangle: 0x%llx", (unsigned long long)Status);
    if (!Accept) FUZZ_CHECK(EFI_ERROR(Status), "a bad rectangle was drawn");
    if (EFI_ERROR(Status))
      for (UINT8 B : Buffer) FUZZ_CHECK(B == CallerFill, "a refused Blt wrote the caller's buffer");
  }
}

}  // namespace

void fuzz::RunOne(Input &In) {
  // Real-mode memory from the option-ROM area up keeps nothing from the previous run: a
  // mode list without its end marker reads on through it.
  sim::LowMemory::EnsureMapped();
  std::memset(reinterpret_cast<void *>(RomArea), 0, sim::LowMemory::ArenaEnd - RomArea);

  sim::Platform Sim;
  sim::LegacyBios Bios;
  sim::PciController Pci;
  sim::VgaPlanes Planes;
  sim::VgaTextScreen Text{Sim};
  sim::VbeBios Vbe{Bios.Video()};
  gServiceGlobals = {};
  const EFI_HANDLE Image = Sim.CreateImageHandle();
  Planes.Attach(Sim);
  Planes.AnswerModeSet(Bios.Video());
  Text.AnswerVideoBios(Bios.Video(), Planes);
  Bios.Install(Sim);

  const UINT8 Class = In.Byte() % 4;
  if (Class == 0) Pci.SetClassCode(0x03, 0x80, 0x00);
  else if (Class == 1) Pci.SetClassCode(0x00, 0x01, 0x00);
  else Pci.SetClassCode(0x03, 0x00, 0x00);
  const EFI_HANDLE Controller = Pci.Install(Sim);
  FUZZ_CHECK(VideoDriverEntry(Image, Sim.SystemTable()) == EFI_SUCCESS, "entry");

  // Controller information.
  const UINT8 Info = In.Byte();
  Vbe.RefuseControllerInfo = Info % 16 == 15;
  if (Info & 0x10) In.Bytes(Vbe.Signature.data(), Vbe.Signature.size());
  Vbe.Version = (Info & 0x20) ? In.Word() : Versions[In.Byte() % (sizeof(Versions) / sizeof(Versions[0]))];
  if (Info & 0x40) Vbe.TotalMemory = In.Word();
  if (Info & 0x80) Vbe.TotalMemory = In.Range<UINT16>(0, 48);  // up to 3 MiB: some modes do not fit
  Vbe.FrameBufferCap = FrameBufferCap;

  // Modes, then the list as the BIOS reports it.
  for (UINTN I = 0, N = In.Range<UINTN>(0, MaxModes); I < N; ++I) Vbe.Modes.push_back(DrawMode(In, Vbe.Version));
  const UINT8 ListKind = In.Byte();
  if (ListKind & 0x01) {
    std::vector<UINT16> List;
    for (UINTN I = 0, N = In.Range<UINTN>(0, MaxListWords); I < N; ++I) {
      const UINT8 Pick = In.Byte();
      if (Pick < 160 && !Vbe.Modes.empty()) List.push_back(Vbe.Modes[Pick % Vbe.Modes.size()].Number);
      else if (Pick < 176) List.push_back(0xFFFF);
      else List.push_back(In.Word());
    }
    // Terminated or not, as drawn.
    if (ListKind & 0x02) List.push_back(0xFFFF);
    Vbe.ModeList = List;
  }
  // Lists no controller block can hold: a long run of different numbers, or the list
  // written over and over to the end of real-mode memory.
  const bool Long = (ListKind & 0x18) == 0x10;
  if (Long) {
    std::vector<UINT16> List;
    const UINT16 First = In.Word(), Step = In.Range<UINT16>(1, 3);
    for (UINTN I = 0, N = In.Range<UINTN>(1000, 1300); I < N; ++I)
      List.push_back(static_cast<UINT16>(First + I * Step) == 0xFFFF ? 0x1FF : static_cast<UINT16>(First + I * Step));
    Vbe.ModeList = List;
  }
  Vbe.RepeatModeList = (ListKind & 0x18) == 0x08;
  if ((ListKind & 0x04) || Long || Vbe.RepeatModeList) {
    // Somewhere in the option-ROM area or past 1 MiB; a list there without its end
    // marker runs on to the end of real-mode memory.
    const UINT32 Address = In.Range<UINT32>(RomArea, 0x10FFEF);
    const UINT16 Segment = static_cast<UINT16>(std::min<UINT32>(Address >> 4, 0xFFFF));
    Vbe.PlaceModeListAt(Segment, static_cast<UINT16>(Address - Segment * 16u));
  }

  // Mode requests refused, set-mode calls refused for good or once.
  for (const sim::VbeModeSpec &M : Vbe.Modes) {
    const UINT8 Refuse = In.Byte();
    if (Refuse % 16 == 1) Vbe.RefuseModeInfo.insert(M.Number);
    if (Refuse % 8 == 2) Vbe.RefuseSetMode.insert(M.Number);
    if (Refuse % 8 == 3) Vbe.RefuseSetModeOnce.insert(M.Number);
  }
  if (In.Byte() % 3 != 0) Vbe.Edid = DrawEdid(In);

  // Firmware short of memory at chosen calls.
  const UINT8 Short = In.Byte();
  if (Short & 0x01) Sim.Boot().FailCall(sim::Service::AllocatePool, In.Range<UINTN>(1, 24));
  if (Short & 0x02) Sim.Boot().FailCall(sim::Service::AllocatePool, In.Range<UINTN>(1, 24));
  if (Short & 0x04) Sim.Boot().FailCall(sim::Service::AllocatePages, 1, EFI_NOT_FOUND);
  if (Short & 0x08) Sim.Boot().FailCall(sim::Service::InstallMultipleProtocolInterfaces, In.Range<UINTN>(1, 3));

  (void)Sim.Connect(Controller);

  // The list walk: at most 1,024 words looked at, and no number asked for twice.
  const std::vector<UINT16> &Asked = Vbe.ModeInfoRequests();
  FUZZ_CHECK(Asked.size() <= 1024, "%zu mode requests", Asked.size());
  std::vector<UINT16> Sorted(Asked);
  std::sort(Sorted.begin(), Sorted.end());
  FUZZ_CHECK(std::adjacent_find(Sorted.begin(), Sorted.end()) == Sorted.end(), "a mode asked for twice");

  for (EFI_HANDLE Child : Sim.Handles().HandlesWith(gEfiGraphicsOutputProtocolGuid)) {
    auto *Gop = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL *>(Sim.Handles().Interface(Child, gEfiGraphicsOutputProtocolGuid));
    FUZZ_CHECK(Gop->Mode != nullptr && Gop->Mode->Info != nullptr && Gop->Mode->Mode < Gop->Mode->MaxMode,
               "a graphics child without a current mode");
    // Every VBE mode offered lies within the adapter's memory and below 4 GiB.
    const VideoDevice *Device = DeviceFromGraphicsOutput(Gop);
    for (UINT32 I = 0; I < Gop->Mode->MaxMode; ++I) {
      const VideoModeEntry &E = Device->ModeTable[I];
      if (E.VbeModeNumber < 0x100) continue;
      const UINT64 Frame = static_cast<UINT64>(E.BytesPerScanLine) * E.VerticalResolution;
      FUZZ_CHECK(Frame <= static_cast<UINT64>(Vbe.TotalMemory) * 65536, "mode %u needs more than the video memory", I);
      FUZZ_CHECK(E.FrameBufferBase + Frame <= 0x100000000, "mode %u ends above 4 GiB", I);
    }
    UseGraphics(In, Sim, Gop);
  }
  Sim.Boot().ClearFailures();

  FUZZ_CHECK(Sim.Disconnect(Controller) == EFI_SUCCESS, "disconnect");
  FUZZ_CHECK(Sim.Handles().HandlesWith(gEfiGraphicsOutputProtocolGuid).empty(), "graphics child left");
  FUZZ_CHECK(Sim.Handles().HandlesWith(gEfiVgaMiniPortProtocolGuid).empty(), "mini port left");
  // A GET_PROTOCOL open is a note, not a hold: the console's Start leaves one behind
  // when it fails after taking it, as its failure rules allow.
  for (const sim::OpenRecord &O : Sim.Handles().Opens(Controller, gEfiPciIoProtocolGuid))
    FUZZ_CHECK((O.Attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER |
                                EFI_OPEN_PROTOCOL_EXCLUSIVE)) == 0,
               "PCI I/O left open with attributes 0x%x", O.Attributes);
  FUZZ_CHECK(Text.StrayAccesses().empty(), "text writes outside the screen");
  Sim.ExpectCleanShutdown();
  gServiceGlobals = {};
}
