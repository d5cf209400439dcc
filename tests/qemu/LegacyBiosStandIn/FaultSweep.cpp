// Shell tool of the fault sweeps (test-only): LegacyVideo's start on the display
// controller, again and again, each time with one call of the legacy BIOS stand-in made
// to fail through the stand-in's fault switches, and after each start what the firmware
// says is left: who opens the controller, which handles hang below it, its attributes,
// LegacyVideo's live allocations, the firmware's handle count.
//
//   FaultSweep.efi request [K]  the Nth Int86 of a start fails, for N = 1, 1+K, 1+2K, ...
//                               in both forms (answers nothing, answers failure), until a
//                               start makes fewer than N requests
//   FaultSweep.efi install      the same with the Nth InstallPciRom
//   FaultSweep.efi pciio [K]    the same with the Nth PCI I/O call LegacyVideo makes, any
//                               member, failed by the PCI I/O fault filter
//                               (PciIoFaultFilter.cpp, loaded before), which stands in
//                               front of the controller's PCI I/O for the sweep
//
// Before the sweep the firmware's own driver is disconnected from the controller, and a
// start without a fault counts the calls of a start (the switch armed with a countdown no
// start reaches) and sets the allocation figure every later stop must come back to.
// Each start calls LegacyVideo's bindings' Supported and Start directly, the video
// binding first, as a connect offers them, but with no other driver to move on to. Then
// the outcome, decided from the firmware's records:
//   picture   LegacyVideo opens the controller's PCI I/O by driver and published a
//             device: a graphics child, on which the pixel pattern (BltPattern.cpp) is
//             drawn on the current mode and read back, with a screendump asked for
//             ("SCREENSHOT sweep-<sweep>-<N>-<form>"); or, on the text path, a text output on
//             the controller, through which a line is written and read back from the
//             text buffer. Then LegacyVideo is disconnected;
//   released  LegacyVideo opens nothing on the controller, no handle hangs below it, the
//             controller carries the protocols it had, the attributes are those Start
//             found; then the firmware's own driver is connected (recursively, as
//             `connect -r`) and must take the controller and make a graphics child that
//             draws (a fill read back), and is disconnected again;
//   broken    anything else.
// After each, LegacyVideo's live allocations must be the reference figure, the handle
// count and the attributes those before the start. One serial line per start:
//   "FaultSweep: row n=<N> form=<nothing|failure> start=<status> outcome=<kind> ok|BAD
//    <words>", and at the end "FaultSweep: sweep <kind> calls=<T> step=<K> rows=<R>
//    bad=<B>". Everything goes to the serial port alone.
#include "Protocol/DriverBinding.h"
#include "Protocol/GraphicsOutput.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/PciIo.h"
#include "Protocol/SimpleTextOutput.h"
#include "Protocol/VgaMiniPort.h"
#include "AdapterQueries.h"
#include "BltPattern.h"
#include "CommandLine.h"
#include "PciIoFaultFilter.h"
#include "ResourceCount.h"
#include "SerialLog.h"
#include "Support.h"

namespace {

EFI_BOOT_SERVICES *gBS;
EFI_RUNTIME_SERVICES *gRT;

constexpr EFI_GUID StandInVariableGuid = {
    0x5C4A8B0E, 0x2F1D, 0x4E7B, {0x9A, 0x63, 0x0D, 0x8E, 0x1F, 0x2A, 0x3B, 0x4C}};
constexpr UINT32 VolatileBootAndRuntime = 0x00000006;
constexpr UINT32 Unreached = 0xFFFFFFFF;  // a countdown no start comes to the end of
// With a sampling step, the first and last calls of a start are still swept one by one.
constexpr UINT32 SweptHead = 4;
constexpr UINT32 SweptTail = 8;

enum class Form : UINT32 { Nothing = 1, Failure = 2 };

struct FaultSwitch {
  UINT32 Countdown;
  UINT32 Form;
};
static_assert(sizeof(FaultSwitch) == 8);

void Line(const char *Text) {
  LogText("FaultSweep: ");
  LogText(Text);
}

void LogStatus(EFI_STATUS Status) {
  LogText("0x");
  LogHex(Status, 0);
}

// ---- what the firmware holds ----------------------------------------------------------

// The agent that opens the controller's PCI I/O by driver, other than LegacyVideo: the
// firmware's own video driver while it manages the controller.
EFI_HANDLE OtherDriverOf(EFI_HANDLE Controller, const LegacyVideo &Video) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->OpenProtocolInformation(Controller, &gEfiPciIoProtocolGuid, &Entries, &Count)))
    return nullptr;
  EFI_HANDLE Found = nullptr;
  for (UINTN I = 0; I < Count; ++I)
    if ((Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 &&
        Entries[I].ControllerHandle == Controller && !IsLegacyVideoAgent(Video, Entries[I].AgentHandle))
      Found = Entries[I].AgentHandle;
  gBS->FreePool(Entries);
  return Found;
}

// With the controller unmanaged: the driver, other than LegacyVideo, whose Supported
// accepts it, the highest version first, as a connect would pick it (the firmware's own
// video driver, when the firmware image gave the adapter to LegacyVideo at boot).
EFI_HANDLE AcceptingDriver(EFI_HANDLE Controller, const LegacyVideo &Video) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiDriverBindingProtocolGuid, nullptr, &Count,
                                        &Handles)))
    return nullptr;
  EFI_HANDLE Found = nullptr;
  UINT32 FoundVersion = 0;
  for (UINTN I = 0; I < Count; ++I) {
    EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
    if (IsLegacyVideoAgent(Video, Handles[I]) ||
        EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiDriverBindingProtocolGuid,
                                      reinterpret_cast<VOID **>(&Binding))) ||
        Binding->ImageHandle == Video.Image || (Found != nullptr && Binding->Version <= FoundVersion))
      continue;
    if (!EFI_ERROR(Binding->Supported(Binding, Controller, nullptr))) {
      Found = Handles[I];
      FoundVersion = Binding->Version;
    }
  }
  gBS->FreePool(Handles);
  return Found;
}

// What the firmware's records say about the controller.
struct ControllerState {
  UINTN LegacyVideoOpens;    // open records by LegacyVideo's agents, any protocol
  bool ManagedByLegacyVideo; // PCI I/O opened by driver by one of LegacyVideo's bindings
  UINTN ChildOpens;          // PCI I/O open records for a handle other than the controller
  UINTN Protocols;           // protocols on the controller handle
  bool MiniPort;
  bool TextOut;
  UINT64 Attributes;
};

ControllerState StateOf(EFI_HANDLE Controller, EFI_PCI_IO_PROTOCOL *PciIo, const LegacyVideo &Video) {
  ControllerState State = {};
  EFI_GUID **Guids = nullptr;
  UINTN GuidCount = 0;
  if (!EFI_ERROR(gBS->ProtocolsPerHandle(Controller, &Guids, &GuidCount))) {
    State.Protocols = GuidCount;
    for (UINTN G = 0; G < GuidCount; ++G) {
      EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
      UINTN Count = 0;
      if (EFI_ERROR(gBS->OpenProtocolInformation(Controller, Guids[G], &Entries, &Count))) continue;
      const bool IsPciIo = SameGuid(*Guids[G], gEfiPciIoProtocolGuid);
      for (UINTN I = 0; I < Count; ++I) {
        const bool Ours = IsLegacyVideoAgent(Video, Entries[I].AgentHandle);
        if (Ours) ++State.LegacyVideoOpens;
        if (IsPciIo && Ours && (Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0 &&
            Entries[I].ControllerHandle == Controller)
          State.ManagedByLegacyVideo = true;
        if (IsPciIo && (Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0)
          ++State.ChildOpens;
      }
      gBS->FreePool(Entries);
    }
    gBS->FreePool(Guids);
  }
  State.MiniPort = HasProtocol(gBS, Controller, gEfiVgaMiniPortProtocolGuid);
  State.TextOut = HasProtocol(gBS, Controller, gEfiSimpleTextOutProtocolGuid);
  (void)PciIo->Attributes(PciIo, EfiPciIoAttributeOperationGet, 0, &State.Attributes);
  return State;
}

// The graphics output of the child for which Agent opened the controller's PCI I/O.
EFI_GRAPHICS_OUTPUT_PROTOCOL *ChildGraphicsOutput(EFI_HANDLE Controller, const LegacyVideo *Video,
                                                  EFI_HANDLE Agent) {
  EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *Entries = nullptr;
  UINTN Count = 0;
  if (EFI_ERROR(gBS->OpenProtocolInformation(Controller, &gEfiPciIoProtocolGuid, &Entries, &Count)))
    return nullptr;
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Found = nullptr;
  for (UINTN I = 0; I < Count && Found == nullptr; ++I) {
    const bool Wanted = Video != nullptr ? IsLegacyVideoAgent(*Video, Entries[I].AgentHandle)
                                         : Entries[I].AgentHandle == Agent;
    if (Wanted && (Entries[I].Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0)
      (void)gBS->HandleProtocol(Entries[I].ControllerHandle, &gEfiGraphicsOutputProtocolGuid,
                                reinterpret_cast<VOID **>(&Found));
  }
  gBS->FreePool(Entries);
  return Found;
}

// ---- the stand-in's switches ----------------------------------------------------------

// Where a sweep's faults come from: one of the stand-in's switch variables, or the PCI
// I/O fault filter.
struct FaultSource {
  const char *Sweep;                     // the sweep's word in its screendumps' names
  const char16_t *Name;                  // the stand-in's switch; null with the filter
  PCI_IO_FAULT_FILTER_PROTOCOL *Filter;  // the filter, or null
};

void Arm(const FaultSource &Source, UINT32 Countdown, Form How) {
  if (Source.Filter != nullptr) return Source.Filter->Arm(Source.Filter, Countdown);
  FaultSwitch Switch = {Countdown, static_cast<UINT32>(How)};
  (void)gRT->SetVariable(Source.Name, &StandInVariableGuid, VolatileBootAndRuntime, sizeof(Switch),
                         &Switch);
}

// The countdown left when the switch did not fire (and the switch removed), or 0 when
// it fired.
UINT32 Disarm(const FaultSource &Source) {
  if (Source.Filter != nullptr) return Source.Filter->Disarm(Source.Filter);
  const char16_t *Name = Source.Name;
  FaultSwitch Switch = {};
  UINTN Size = sizeof(Switch);
  UINT32 Attributes = 0;
  if (EFI_ERROR(gRT->GetVariable(Name, &StandInVariableGuid, &Attributes, &Size, &Switch))) return 0;
  (void)gRT->SetVariable(Name, &StandInVariableGuid, 0, 0, nullptr);
  return Switch.Countdown;
}

// ---- one start and what it leaves -----------------------------------------------------

// Supported and Start of each of LegacyVideo's bindings in turn, as a connect offers the
// controller; the video binding's Start status.
EFI_STATUS StartLegacyVideo(EFI_HANDLE Controller, const LegacyVideo &Video) {
  EFI_STATUS First = EFI_UNSUPPORTED;
  for (UINTN I = 0; I < Video.BindingCount; ++I) {
    EFI_DRIVER_BINDING_PROTOCOL *Binding = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Video.Bindings[I], &gEfiDriverBindingProtocolGuid,
                                      reinterpret_cast<VOID **>(&Binding))))
      continue;
    EFI_STATUS Status = Binding->Supported(Binding, Controller, nullptr);
    if (!EFI_ERROR(Status)) Status = Binding->Start(Binding, Controller, nullptr);
    if (I == 0) First = Status;
  }
  return First;
}

// A row's screendump name, one per sweep, N and form: sweep-<sweep>-<N>-<form>.
void LogShotName(const FaultSource &Source, UINT32 N, Form How) {
  LogText("sweep-");
  LogText(Source.Sweep);
  LogText("-");
  LogDecimal(N);
  LogText(How == Form::Nothing ? "-nothing" : "-failure");
}

void AskScreendump(const FaultSource &Source, UINT32 N, Form How) {
  LogText("SCREENSHOT ");
  LogShotName(Source, N, How);
  LogEnd();
  gBS->Stall(1000000);
}

// The published device draws: the pattern on the graphics child, or a line through the
// text output read back from the text buffer. Appends its words to the row.
bool Draws(EFI_HANDLE Controller, const LegacyVideo &Video, const FaultSource &Source, UINT32 N,
           Form How, bool Shot) {
  if (EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = ChildGraphicsOutput(Controller, &Video, nullptr)) {
    const EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = Gop->Mode->Info;
    const bool Planar = Info->PixelFormat == PixelBltOnly;
    const BltPatternResult Result = DrawBltPattern(gBS, Gop, Planar);
    LogText(" draws=gop mode=");
    LogDecimal(Gop->Mode->Mode);
    LogText(" ");
    LogDecimal(Info->HorizontalResolution);
    LogText("x");
    LogDecimal(Info->VerticalResolution);
    LogText(" format=");
    LogDecimal(Info->PixelFormat);
    LogText(" differing=");
    LogDecimal(Result.DifferingPixels);
    LogText("/");
    LogDecimal(Result.Pixels);
    LogText(" blt=");
    LogStatus(Result.Status);
    const bool Good = !EFI_ERROR(Result.Status) && Result.DifferingPixels == 0 && Result.Pixels > 0;
    if (Good && Shot) {
      LogText(" shot=");
      LogShotName(Source, N, How);
    }
    return Good;
  }
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *Out = nullptr;
  if (!EFI_ERROR(gBS->HandleProtocol(Controller, &gEfiSimpleTextOutProtocolGuid,
                                     reinterpret_cast<VOID **>(&Out)))) {
    constexpr char Text[] = "fault sweep";
    CHAR16 Wide[sizeof(Text)];
    for (UINTN I = 0; I < sizeof(Text); ++I) Wide[I] = static_cast<CHAR16>(Text[I]);
    EFI_STATUS Status = Out->SetAttribute(Out, 0x1E);  // yellow on blue
    if (!EFI_ERROR(Status)) Status = Out->SetCursorPosition(Out, 0, 0);
    if (!EFI_ERROR(Status)) Status = Out->OutputString(Out, Wide);
    volatile const UINT16 *Cells = reinterpret_cast<volatile const UINT16 *>(static_cast<UINTN>(0xB8000));
    UINTN Differing = 0;
    for (UINTN I = 0; I + 1 < sizeof(Text); ++I)
      if (Cells[I] != static_cast<UINT16>(0x1E00 | static_cast<UINT8>(Text[I]))) ++Differing;
    LogText(" draws=text status=");
    LogStatus(Status);
    LogText(" differing-cells=");
    LogDecimal(Differing);
    return !EFI_ERROR(Status) && Differing == 0;
  }
  LogText(" draws=nothing");
  return false;
}

// The firmware's own driver takes the controller as `connect -r` gives it, makes a
// graphics child that draws, and lets go again.
bool FirmwareDriverTakes(EFI_HANDLE Controller, EFI_HANDLE FirmwareDriver) {
  EFI_HANDLE Drivers[2] = {FirmwareDriver, nullptr};
  const EFI_STATUS Connect = gBS->ConnectController(Controller, Drivers, nullptr, TRUE);
  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop = ChildGraphicsOutput(Controller, nullptr, FirmwareDriver);
  bool Good = false;
  if (Gop != nullptr) {
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL Colour = {0x20, 0x80, 0xC0, 0};
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL Back = {};
    Good = !EFI_ERROR(Gop->Blt(Gop, &Colour, EfiBltVideoFill, 0, 0, 0, 0, 64, 64, 0)) &&
           !EFI_ERROR(Gop->Blt(Gop, &Back, EfiBltVideoToBltBuffer, 63, 63, 0, 0, 1, 1, 0)) &&
           Back.Blue == Colour.Blue && Back.Green == Colour.Green && Back.Red == Colour.Red;
  }
  const EFI_STATUS Disconnect = gBS->DisconnectController(Controller, nullptr, nullptr);
  LogText(" firmware-driver connect=");
  LogStatus(Connect);
  LogText(Gop != nullptr ? " child=yes" : " child=no");
  LogText(Good ? " draws=yes" : " draws=no");
  LogText(" disconnect=");
  LogStatus(Disconnect);
  return !EFI_ERROR(Connect) && Good && !EFI_ERROR(Disconnect);
}

struct Reference {
  ControllerState Before;   // as the firmware's driver left the controller
  ControllerState Stopped;  // after the reference start and its stop
  LiveAllocations Live;     // the same
  UINTN Handles;
};

bool SameLive(const LiveAllocations &A, const LiveAllocations &B) {
  return A.PoolBuffers == B.PoolBuffers && A.PoolBytes == B.PoolBytes && A.PageRuns == B.PageRuns &&
         A.Pages == B.Pages && !A.Overflowed && !B.Overflowed;
}

// Nothing of LegacyVideo on the controller, and the attributes as in Expected.
bool Untouched(const ControllerState &Now, const ControllerState &Expected) {
  return Now.LegacyVideoOpens == 0 && !Now.ManagedByLegacyVideo && Now.ChildOpens == 0 &&
         Now.Protocols == Expected.Protocols && !Now.MiniPort && !Now.TextOut &&
         Now.Attributes == Expected.Attributes;
}

void LogState(const char *Label, const ControllerState &State) {
  LogText(Label);
  LogText("opens=");
  LogDecimal(State.LegacyVideoOpens);
  LogText(State.ManagedByLegacyVideo ? ",managed" : ",unmanaged");
  LogText(",children=");
  LogDecimal(State.ChildOpens);
  LogText(",protocols=");
  LogDecimal(State.Protocols);
  LogText(State.MiniPort ? ",miniport" : "");
  LogText(State.TextOut ? ",textout" : "");
  LogText(",attributes=");
  LogHex(State.Attributes, 0);
}

// One start with the switch armed at N (Unreached for the reference start): its row.
// Returns whether the row is good; *Fired whether the switch fired.
bool OneStart(EFI_HANDLE Controller, EFI_PCI_IO_PROTOCOL *PciIo, const LegacyVideo &Video,
              EFI_HANDLE FirmwareDriver, const FaultSource &Switch, UINT32 N, Form How,
              const Reference &Ref, bool *Fired, UINT32 *Left) {
  // Every start finds the adapter as the firmware's driver leaves it when it lets go (in
  // its own graphics mode), as at boot, whatever the start before left; and the
  // attributes as at boot: a Stop leaves the decoding Start turned on, which would hide a
  // failed start that does not put the attributes back.
  EFI_HANDLE Drivers[2] = {FirmwareDriver, nullptr};
  (void)gBS->ConnectController(Controller, Drivers, nullptr, FALSE);
  (void)gBS->DisconnectController(Controller, nullptr, nullptr);
  (void)PciIo->Attributes(PciIo, EfiPciIoAttributeOperationSet, Ref.Before.Attributes, nullptr);
  Arm(Switch, N, How);
  const EFI_STATUS Start = StartLegacyVideo(Controller, Video);
  *Left = Disarm(Switch);
  *Fired = *Left == 0;
  const ControllerState After = StateOf(Controller, PciIo, Video);
  const bool Published =
      ChildGraphicsOutput(Controller, &Video, nullptr) != nullptr || After.TextOut;
  Line("row n=");
  LogDecimal(N == Unreached ? 0 : N);
  LogText(How == Form::Nothing ? " form=nothing" : " form=failure");
  LogText(*Fired ? " fired=yes" : " fired=no");
  LogText(" start=");
  LogStatus(Start);
  LogState(" after-start=", After);
  LogEnd();
  bool Good;
  const char *Outcome;
  Line(" ");
  if (After.ManagedByLegacyVideo && Published) {
    Outcome = "picture";
    Good = Draws(Controller, Video, Switch, N, How, true);
    LogEnd();
    if (Good) AskScreendump(Switch, N, How);
    const EFI_STATUS Stop = gBS->DisconnectController(Controller, nullptr, nullptr);
    Line("  stop=");
    LogStatus(Stop);
    const ControllerState Stopped = StateOf(Controller, PciIo, Video);
    LogState(" after-stop=", Stopped);
    Good = Good && !EFI_ERROR(Stop) && Untouched(Stopped, Ref.Stopped);
  } else if (Untouched(After, Ref.Before)) {
    Outcome = "released";
    Good = FirmwareDriverTakes(Controller, FirmwareDriver);
    const ControllerState Again = StateOf(Controller, PciIo, Video);
    Good = Good && Untouched(Again, Ref.Before);
  } else {
    Outcome = "broken";
    (void)gBS->DisconnectController(Controller, nullptr, nullptr);
    Good = false;
  }
  const LiveAllocations Live = CountedLive();
  const UINTN Handles = CountHandles(gBS);
  const bool Clean = SameLive(Live, Ref.Live) && Handles == Ref.Handles;
  LogText(" outcome=");
  LogText(Outcome);
  LogText(" n=");
  LogDecimal(N);
  LogLiveAndHandles(Live, gBS);
  LogText(Good && Clean ? " ok" : " BAD");
  LogEnd();
  return Good && Clean;
}

// ---- the PCI I/O fault filter --------------------------------------------------------

// Who opens the controller's PCI I/O by driver: LegacyVideo, another driver, or none.
const char *ManagerOf(EFI_HANDLE Controller, EFI_PCI_IO_PROTOCOL *PciIo, const LegacyVideo &Video) {
  if (StateOf(Controller, PciIo, Video).ManagedByLegacyVideo) return "legacyvideo";
  return OtherDriverOf(Controller, Video) != nullptr ? "other-driver" : "none";
}

VOID *CurrentPciIo(EFI_HANDLE Controller) {
  VOID *Interface = nullptr;
  (void)gBS->HandleProtocol(Controller, &gEfiPciIoProtocolGuid, &Interface);
  return Interface;
}

void LogFilterCounts(PCI_IO_FAULT_FILTER_PROTOCOL *Filter, const char *When) {
  const PciIoFaultFilterCounts Counts = Filter->Counts(Filter);
  Line("pciio filter ");
  LogText(When);
  LogText(": LegacyVideo's calls ");
  LogDecimal(Counts.Watched);
  LogText(" (armed ");
  LogDecimal(Counts.Counted);
  LogText("), others' calls through the filter ");
  LogDecimal(Counts.Others);
  LogEnd();
}

// The filter in front of the controller's PCI I/O, counting LegacyVideo's calls (those
// returning into its loaded image); what the firmware did around the reinstall, on the
// serial port: who managed the controller before and after, which interface the
// controller carries, how many calls others made through the filter meanwhile.
bool InsertPciIoFilter(EFI_HANDLE Controller, EFI_PCI_IO_PROTOCOL *BusPciIo,
                       const LegacyVideo &Video, EFI_HANDLE FirmwareDriver, FaultSource *Source) {
  PCI_IO_FAULT_FILTER_PROTOCOL *Filter = nullptr;
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  if (EFI_ERROR(gBS->LocateProtocol(&PciIoFaultFilterProtocolGuid, nullptr,
                                    reinterpret_cast<VOID **>(&Filter))) ||
      EFI_ERROR(gBS->HandleProtocol(Video.Image, &gEfiLoadedImageProtocolGuid,
                                    reinterpret_cast<VOID **>(&Image)))) {
    Line("the PCI I/O fault filter is not loaded");
    LogEnd();
    return false;
  }
  const char *Before = ManagerOf(Controller, BusPciIo, Video);
  const EFI_STATUS Status = Filter->Insert(Filter, Controller, Image->ImageBase, Image->ImageSize);
  VOID *Now = CurrentPciIo(Controller);
  const bool InFront = Now != nullptr && Now != BusPciIo;
  Line("pciio filter insert=");
  LogStatus(Status);
  LogText(" managed-before=");
  LogText(Before);
  LogText(" managed-after=");
  LogText(ManagerOf(Controller, BusPciIo, Video));
  LogText(InFront ? " interface=filter" : " interface=bus");
  LogEnd();
  LogFilterCounts(Filter, "after the reinstall");
  // The reinstall's connect may have handed the controller to another driver than the
  // one that had it: that one gets it back, and the sweep disconnects it as the other
  // sweeps do (the attributes it then leaves are those LegacyVideo's Stop left: see
  // StartWithoutVgaRanges).
  if (FirmwareDriver != nullptr && OtherDriverOf(Controller, Video) != FirmwareDriver) {
    EFI_HANDLE Drivers[2] = {FirmwareDriver, nullptr};
    const EFI_STATUS Off = gBS->DisconnectController(Controller, nullptr, nullptr);
    const EFI_STATUS Back = gBS->ConnectController(Controller, Drivers, nullptr, FALSE);
    Line("pciio filter: the controller back to the driver that had it: disconnect=");
    LogStatus(Off);
    LogText(" connect=");
    LogStatus(Back);
    LogEnd();
  }
  Source->Name = nullptr;
  Source->Filter = Filter;
  return !EFI_ERROR(Status) && InFront;
}

// The bus's own PCI I/O back on the controller, and the controller left with no driver
// (the reinstall connects it again, as it does at the insert).
bool RemovePciIoFilter(EFI_HANDLE Controller, EFI_PCI_IO_PROTOCOL *BusPciIo,
                       const LegacyVideo &Video, PCI_IO_FAULT_FILTER_PROTOCOL *Filter) {
  LogFilterCounts(Filter, "before its removal");
  const EFI_STATUS Status = Filter->Remove(Filter);
  const bool Back = CurrentPciIo(Controller) == BusPciIo;
  Line("pciio filter remove=");
  LogStatus(Status);
  LogText(" managed-after=");
  LogText(ManagerOf(Controller, BusPciIo, Video));
  LogText(Back ? " interface=bus" : " interface=filter");
  LogEnd();
  const EFI_STATUS Off = gBS->DisconnectController(Controller, nullptr, nullptr);
  Line("pciio filter removed; controller disconnected ");
  LogStatus(Off);
  LogEnd();
  return !EFI_ERROR(Status) && Back && !EFI_ERROR(Off);
}

// The insert's reinstall connected LegacyVideo to the controller, and its Stop leaves the
// decoding its Start turned on, the legacy VGA ranges among them: from there a start that
// failed after its enable and did not set the attributes back would look released. The
// PCI I/O sweep's starts find the ranges off again, the rest as the firmware's driver
// left it, as at boot.
void StartWithoutVgaRanges(EFI_HANDLE Controller, EFI_PCI_IO_PROTOCOL *PciIo, const LegacyVideo &Video,
                           ControllerState *Before) {
  constexpr UINT64 VgaRanges = EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY | EFI_PCI_IO_ATTRIBUTE_VGA_IO |
                               EFI_PCI_IO_ATTRIBUTE_VGA_IO_16 | EFI_PCI_IO_ATTRIBUTE_VGA_PALETTE_IO |
                               EFI_PCI_IO_ATTRIBUTE_VGA_PALETTE_IO_16;
  const EFI_STATUS Status =
      PciIo->Attributes(PciIo, EfiPciIoAttributeOperationSet, Before->Attributes & ~VgaRanges, nullptr);
  *Before = StateOf(Controller, PciIo, Video);
  Line("pciio: attributes every start finds ");
  LogHex(Before->Attributes, 0);
  LogText(" (set ");
  LogStatus(Status);
  LogText(")");
  LogEnd();
}

enum class SweepKind { Request, Install, PciIo };

EFI_STATUS Sweep(EFI_HANDLE Controller, EFI_PCI_IO_PROTOCOL *PciIo, SweepKind Kind, UINT32 Step) {
  const bool Install = Kind == SweepKind::Install;
  LegacyVideo Video;
  if (!FindLegacyVideo(gBS, &Video)) {
    Line("LegacyVideo not found");
    LogEnd();
    return EFI_NOT_FOUND;
  }
  // The firmware's own driver: the one that manages the controller now, or, when the
  // firmware gave the adapter to LegacyVideo at boot, the one whose Supported accepts it
  // once LegacyVideo let go.
  const bool LegacyVideoHadIt = StateOf(Controller, PciIo, Video).ManagedByLegacyVideo;
  EFI_HANDLE FirmwareDriver = OtherDriverOf(Controller, Video);
  FaultSource Switch = {
      .Sweep = Kind == SweepKind::PciIo ? "pciio" : Install ? "install" : "request",
      .Name = Install ? u"LegacyBiosStandInFailInstall" : u"LegacyBiosStandInFailRequest",
      .Filter = nullptr};
  if (Kind == SweepKind::PciIo && !InsertPciIoFilter(Controller, PciIo, Video, FirmwareDriver, &Switch)) {
    if (Switch.Filter != nullptr) (void)RemovePciIoFilter(Controller, PciIo, Video, Switch.Filter);
    return EFI_NOT_FOUND;
  }
  const EFI_STATUS Off = gBS->DisconnectController(Controller, nullptr, nullptr);
  if (FirmwareDriver == nullptr) FirmwareDriver = AcceptingDriver(Controller, Video);
  Line(LegacyVideoHadIt ? "LegacyVideo had the adapter; firmware driver " : "firmware driver ");
  LogText(FirmwareDriver != nullptr ? "found" : "not found");
  LogText(", disconnect from every driver ");
  LogStatus(Off);
  LogText(", LegacyVideo bindings ");
  LogDecimal(Video.BindingCount);
  LogEnd();
  if (FirmwareDriver == nullptr || EFI_ERROR(Off) || !StartCounting(gBS, Video.Image)) {
    if (Switch.Filter != nullptr) (void)RemovePciIoFilter(Controller, PciIo, Video, Switch.Filter);
    return EFI_NOT_FOUND;
  }

  Reference Ref = {};
  Ref.Before = StateOf(Controller, PciIo, Video);
  Line("attributes as the firmware's driver left them ");
  LogHex(Ref.Before.Attributes, 0);
  LogEnd();
  if (Kind == SweepKind::PciIo) StartWithoutVgaRanges(Controller, PciIo, Video, &Ref.Before);
  // The reference start: no fault, the calls counted, the figures every stop returns to.
  // Its own figures are taken after its stop, so its row compares with itself.
  if (Switch.Filter != nullptr) LogFilterCounts(Switch.Filter, "before the reference start");
  Arm(Switch, Unreached, Form::Nothing);
  const EFI_STATUS RefStart = StartLegacyVideo(Controller, Video);
  const UINT32 Left = Disarm(Switch);
  const UINT32 Calls = Left == 0 ? 0 : Unreached - Left;
  const ControllerState RefAfter = StateOf(Controller, PciIo, Video);
  Line("reference");
  const bool RefGood = RefAfter.ManagedByLegacyVideo &&
                       Draws(Controller, Video, Switch, 0, Form::Nothing, false);
  LogEnd();
  const EFI_STATUS RefStop = gBS->DisconnectController(Controller, nullptr, nullptr);
  Ref.Stopped = StateOf(Controller, PciIo, Video);
  Ref.Live = CountedLive();
  Ref.Handles = CountHandles(gBS);
  Line("reference start=");
  LogStatus(RefStart);
  LogText(" calls=");
  LogDecimal(Calls);
  LogState(" after-start=", RefAfter);
  LogText(" stop=");
  LogStatus(RefStop);
  LogState(" after-stop=", Ref.Stopped);
  LogLiveAndHandles(Ref.Live, gBS);
  LogText(RefGood && !EFI_ERROR(RefStop) ? " ok" : " BAD");
  LogEnd();
  if (Switch.Filter != nullptr) LogFilterCounts(Switch.Filter, "after the reference start and stop");

  UINTN Rows = 0, Bad = RefGood && !EFI_ERROR(RefStop) && Calls > 0 ? 0 : 1;
  bool Ended = false;
  if (Step > 1) {
    Line("sampled: every call among the first ");
    LogDecimal(SweptHead);
    LogText(" and the last ");
    LogDecimal(SweptTail);
    LogText(", every ");
    LogDecimal(Step);
    LogText("th call between them");
    LogEnd();
  }
  for (UINT32 N = 1; !Ended && N < Unreached; ++N) {
    // The calls between the head and the tail are mostly one request repeated (a mode
    // query per mode): a long sweep samples them.
    if (N > SweptHead && N + SweptTail <= Calls && (N - SweptHead - 1) % Step != 0) continue;
    constexpr Form Forms[] = {Form::Nothing, Form::Failure};
    for (const Form How : Forms) {
      // InstallPciRom and the PCI I/O members fail one way each.
      if (Kind != SweepKind::Request && How == Form::Failure) continue;
      bool Fired = false;
      UINT32 Remaining = 0;
      const bool Good = OneStart(Controller, PciIo, Video, FirmwareDriver, Switch, N, How, Ref,
                                 &Fired, &Remaining);
      ++Rows;
      if (!Good) ++Bad;
      // A start that made fewer than N calls ends the sweep: its row is a start without
      // a fault, which must have ended in the picture.
      if (!Fired) {
        Ended = true;
        break;
      }
    }
  }
  StopCounting();
  // The controller's own PCI I/O back before any driver takes it again.
  if (Switch.Filter != nullptr && !RemovePciIoFilter(Controller, PciIo, Video, Switch.Filter)) ++Bad;
  // The driver that had the adapter before the sweep gets it back, for the shell's console.
  (void)PciIo->Attributes(PciIo, EfiPciIoAttributeOperationSet, Ref.Before.Attributes, nullptr);
  EFI_HANDLE Drivers[LegacyVideo::MaxBindings + 1] = {FirmwareDriver};
  if (LegacyVideoHadIt)
    for (UINTN I = 0; I <= LegacyVideo::MaxBindings; ++I) Drivers[I] = I < Video.BindingCount ? Video.Bindings[I] : nullptr;
  const EFI_STATUS Back = gBS->ConnectController(Controller, Drivers, nullptr, TRUE);
  Line("the adapter back to ");
  LogText(LegacyVideoHadIt ? "LegacyVideo: " : "the firmware's driver: ");
  LogStatus(Back);
  LogEnd();
  Line(Kind == SweepKind::PciIo ? "sweep pciio calls="
       : Install                ? "sweep install calls="
                                : "sweep request calls=");
  LogDecimal(Calls);
  LogText(" step=");
  LogDecimal(Step);
  LogText(" rows=");
  LogDecimal(Rows);
  LogText(" bad=");
  LogDecimal(Bad);
  LogText(Ended ? " ended" : " unended");
  LogEnd();
  return Bad == 0 && Ended && Rows > 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
}

// The words the shell passed: argument 1 and the decimal number of argument 2, if any.
struct Arguments {
  bool Request = false;
  bool Install = false;
  bool PciIo = false;
  UINT32 Step = 1;
};

Arguments ParseArguments(const EFI_LOADED_IMAGE_PROTOCOL *Image) {
  Arguments Parsed;
  const CommandLine Words(Image);
  Parsed.Request = Words.Is(1, u"request");
  Parsed.Install = Words.Is(1, u"install");
  Parsed.PciIo = Words.Is(1, u"pciio");
  if (Words.Count > 2) {
    UINT32 Value = 0;
    for (UINTN J = 0; J < Words.Length[2]; ++J) {
      const CHAR16 Digit = Words.Start[2][J];
      if (Digit >= u'0' && Digit <= u'9') Value = Value * 10 + (Digit - u'0');
    }
    if (Value > 0) Parsed.Step = Value;
  }
  return Parsed;
}

}  // namespace

extern "C" EFI_STATUS EFIAPI FaultSweepEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                          reinterpret_cast<VOID **>(&Image));
  if (EFI_ERROR(Status)) return Status;
  const Arguments Parsed = ParseArguments(Image);
  EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
  const EFI_HANDLE Controller = FindDisplayController(gBS, &PciIo);
  if (Controller == nullptr || !(Parsed.Request || Parsed.Install || Parsed.PciIo)) {
    Line(Controller == nullptr ? "no display controller"
                               : "usage: FaultSweep.efi request [K] | install | pciio [K]");
    LogEnd();
    return EFI_INVALID_PARAMETER;
  }
  const SweepKind Kind = Parsed.PciIo    ? SweepKind::PciIo
                         : Parsed.Install ? SweepKind::Install
                                          : SweepKind::Request;
  Status = Sweep(Controller, PciIo, Kind, Parsed.Step);
  Line("done ");
  LogStatus(Status);
  LogEnd();
  return Status;
}
