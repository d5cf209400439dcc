// A test-only stand-in for the legacy BIOS compatibility layer, for firmware that has
// none (OVMF under QEMU). It publishes EFI_LEGACY_BIOS_PROTOCOL with the three members
// the video driver calls:
//   CheckPciRom    finds the x86 legacy image in the controller's PCI ROM image;
//   InstallPciRom  as a compatibility layer with one legacy region: only for the
//                  video device the platform's policy chooses (MayOwnLegacyVideo: the
//                  adapter that holds the VGA memory and I/O attributes and that the
//                  legacy VGA ports reach, or else a lone non-VGA display controller
//                  with a video BIOS; any other gets EFI_UNSUPPORTED), it opens the legacy
//                  region 0xC0000-0xCFFFF as RAM through the host bridge's PAM
//                  registers, copies the image there and runs its initialisation entry
//                  (offset 3) in real mode; a ROM that leaves INT 10h on the stand-in's
//                  IRET is a failed install (EFI_DEVICE_ERROR). The owner is known by
//                  its PCI location: a second install for the same device finds its ROM
//                  installed, one for another device is refused. Every refusal is
//                  logged;
//   Int86          runs a real-mode interrupt through RealModeThunk.
// Every other member returns EFI_UNSUPPORTED. The real-mode side sees an interrupt
// vector table and BIOS data area of the stand-in's own at 0x000-0x4FF, swapped in
// for each call and out again after it, so the firmware's page 0 stays as it was.
//
// When the variable LegacyBiosStandInNoVbe exists (the shell's `load` passes no
// arguments to a driver, so the switch is a variable: `setvar LegacyBiosStandInNoVbe
// -guid 5C4A8B0E-2F1D-4E7B-9A63-0D8E1F2A3B4C -bs ="on"`), or the load options hold
// "novbe", the stand-in leaves every VBE request (AH=4Fh) unanswered, as a BIOS without
// VBE would, so the VGA planar path of the video driver can be exercised on the same
// adapter. A second switch, the variable LegacyBiosStandInNoMode12 (same vendor) or
// "nomode12" in the load options, leaves the set-mode request for mode 12h (AH=00h,
// AL=12h with or without the no-clear bit) unanswered, as by a BIOS without that mode:
// the adapter stays in the mode it was in. With both, the video driver ends with its
// VGA mini port and the text console.
//
// Likewise the variable LegacyBiosStandInNoDdc leaves VBE/DDC (4F15) unanswered, as a
// BIOS without a DDC channel would, while every other VBE request is answered.
//
// The variable LegacyBiosStandInNo8x8Font leaves the request for the ROM 8x8 font
// (AX=1112h) unanswered, as by a BIOS without that font: the screen keeps its rows.
// Unlike the switches above it is looked up at each such request, so that a test can
// turn it on after the text console has come up (the shell's setvar between two steps).
//
// The variable LegacyBiosStandInNoAnswer (or "noanswer" in the load options) makes the
// video BIOS answer nothing: once a ROM's initialisation has succeeded, every INT 10h
// request comes back with the registers as sent, as from a BIOS whose handler is a bare
// IRET. The install itself goes as without the switch, so that a caller gets as far as
// its requests; the moment the switch takes effect is logged once, with a screendump
// asked for (a "SCREENSHOT rom-initialised" line, then a second's wait).
//
// Two switches fail one call of a caller's choosing, for the fault sweeps. Each is a
// variable (same vendor) that holds a countdown, a UINT32, and for requests a form, a
// second UINT32: at every call of its kind the stand-in takes one off the countdown, and
// the call that finds it at 1 fails and deletes the variable, so that the caller sees from
// the variable still being there that fewer calls came than it counted on.
//   LegacyBiosStandInFailRequest   the Nth Int86 fails, in form 1 "answers nothing" (the
//                                  registers come back as sent, as from a bare IRET) or
//                                  form 2 "answers failure" (a VBE request gets AX=014F,
//                                  the status VBE defines for a failed function; any other
//                                  request comes back as sent with the carry flag set,
//                                  the failure a BIOS service reports there). The BIOS
//                                  does not run in either form.
//   LegacyBiosStandInFailInstall   the Nth InstallPciRom fails with EFI_OUT_OF_RESOURCES,
//                                  what a compatibility layer answers when its legacy
//                                  region has no room for the ROM; nothing is run.
// Each failure is logged: "LegacyBiosStandIn: INT 10 AX=... -> failed on purpose (answers
// nothing|answers failure)" or "LegacyBiosStandIn: InstallPciRom ... failed on purpose".
//
// Dispatched by the DXE core from a firmware volume, the stand-in also reports the
// images the core loads ("LegacyBiosStandIn: image loaded FvFile(<file GUID>) at
// <base>", through a notification on the loaded-image protocol), so that the serial log
// shows the order in which the core dispatches the drivers of a test firmware image.
// Measured on OVMF: the first notification, at the next image loaded, also hands back
// every image loaded before the registration, from the DXE core's own on, in load
// order, the stand-in's included; so the log holds the whole order from the start.
//
// Every INT 10h request is reported on the serial port ("LegacyBiosStandIn: ..."),
// and so is a processor exception in real mode, which ends the call. INT F0h runs an
// invalid instruction on purpose, so that a test can watch that path work.
#include "Protocol/LegacyBios.h"
#include "Protocol/LoadedImage.h"
#include "Protocol/PciIo.h"
#include "RealModeThunk.h"
#include "SerialLog.h"
#include "Support.h"
#include "Uefi/DevicePath.h"

namespace {

EFI_BOOT_SERVICES *gBS;
EFI_RUNTIME_SERVICES *gRT;
constexpr EFI_GUID StandInVariableGuid = {
    0x5C4A8B0E, 0x2F1D, 0x4E7B, {0x9A, 0x63, 0x0D, 0x8E, 0x1F, 0x2A, 0x3B, 0x4C}};
EFI_HANDLE gProtocolHandle;
bool gNoVbe;
bool gNoMode12;
bool gNoDdc;
bool gNoAnswer;

// TRUE when the stand-in's variable Name exists.
bool HasVariable(EFI_RUNTIME_SERVICES *RuntimeServices, const char16_t *Name);

constexpr UINT32 LegacyRegionBase = 0xC0000;
constexpr UINT32 LegacyRegionSize = 0x10000;  // what PAM1 and PAM2 cover
constexpr UINT32 LowAreaSize = 0x500;          // vector table and BIOS data area
constexpr UINT16 RomSegment = 0xC000;
constexpr UINT16 RomInitOffset = 0x0003;
// A vector that no BIOS uses, pointed at an invalid instruction: Int86 with it shows
// that an exception in real mode is reported and the firmware carries on.
constexpr UINT8 InvalidInstructionVector = 0xF0;

// The host bridge's Programmable Attribute Map registers: one byte per pair of 16 KiB
// segments, low nibble the lower segment; 0x3 = reads and writes go to DRAM,
// 0x1 = reads only.
constexpr UINT8 PamReadWrite = 0x33;
constexpr UINT8 PamReadOnly = 0x11;
struct HostBridge {
  UINT32 VendorDevice;
  UINT8 PamC0000;  // config offset of the register covering 0xC0000-0xC7FFF
};
constexpr HostBridge KnownHostBridges[] = {
    {0x29C08086, 0x91},  // q35 memory controller hub
    {0x12378086, 0x5A},  // i440FX
};

UINT8 gLegacyLow[LowAreaSize];    // the real-mode side's page 0, between calls
UINT8 gFirmwareLow[LowAreaSize];  // the firmware's page 0, during a call
UINT8 *gSavedRegion;              // the legacy region as the firmware left it
UINT8 gPamOffset;
UINT8 gSavedPam[2];
bool gRegionOpened;
UINT32 gShadowedSize;
UINT16 gIretOffset;  // the stand-in's bare IRET, at 0000:gIretOffset

// Where a PCI function sits: what a compatibility layer knows a device by. A reconnect
// gives the same device a new PCI I/O handle, never a new place on the bus.
struct PciLocation {
  UINTN Segment;
  UINTN Bus;
  UINTN Device;
  UINTN Function;

  bool operator==(const PciLocation &Other) const {
    return Segment == Other.Segment && Bus == Other.Bus && Device == Other.Device &&
           Function == Other.Function;
  }
};
PciLocation gRomOwner;
bool gRomInstalled;
// The firmware's own INT 10h vector, as it was before the ROM's went into its place.
UINT8 gFirmwareInt10[4];
bool gInt10Published;
// Page 0 (the machine's vector table and BIOS data area) allocated as a compatibility
// layer holds it: a firmware driver that finds the page free takes it for a real-mode
// handler of its own (OVMF's QEMU video driver then writes its VBE shim over 0xC0000,
// whatever INT 10h holds); one that finds it taken looks at INT 10h first.
bool gOwnsPageZero;

template <typename T>
T *Physical(UINTN Address) {
  // Plain physical addresses, identity-mapped; page 0 among them, which the compiler
  // must not treat as a null pointer.
  T *Pointer;
  __asm__("" : "=r"(Pointer) : "0"(Address));
  return Pointer;
}

void CopyPhysical(UINT8 *Destination, const UINT8 *Source, UINTN Length) {
  volatile UINT8 *D = Destination;
  const volatile UINT8 *S = Source;
  for (UINTN I = 0; I < Length; ++I) D[I] = S[I];
}

UINT32 RealAddress(UINT16 Segment, UINT16 Offset) {
  return (static_cast<UINT32>(Segment) << 4) + Offset;
}

// ---- PCI configuration of the host bridge (mechanism #1) ------------------------------

UINT32 ConfigAddress(UINT8 Offset) { return 0x80000000U | (Offset & 0xFCU); }

UINT32 HostBridgeRead32(UINT8 Offset) {
  PortWrite32(0xCF8, ConfigAddress(Offset));
  return PortRead32(0xCFC);
}

UINT8 HostBridgeRead8(UINT8 Offset) {
  PortWrite32(0xCF8, ConfigAddress(Offset));
  return PortRead8(static_cast<UINT16>(0xCFC + (Offset & 3)));
}

void HostBridgeWrite8(UINT8 Offset, UINT8 Value) {
  PortWrite32(0xCF8, ConfigAddress(Offset));
  PortWrite8(static_cast<UINT16>(0xCFC + (Offset & 3)), Value);
}

void SetLegacyRegion(UINT8 Attributes) {
  HostBridgeWrite8(gPamOffset, Attributes);
  HostBridgeWrite8(static_cast<UINT8>(gPamOffset + 1), Attributes);
}

// ---- real-mode calls with the stand-in's own page 0 ----------------------------------

UINT8 LegacyCall(RealMode::CallKind Kind, UINT16 Segment, UINT16 Offset,
                 EFI_IA32_REGISTER_SET *Registers) {
  UINT8 *Low = Physical<UINT8>(0);
  CopyPhysical(gFirmwareLow, Low, LowAreaSize);
  CopyPhysical(Low, gLegacyLow, LowAreaSize);
  const UINT8 Fault = RealMode::Call(Kind, Segment, Offset, Registers);
  CopyPhysical(gLegacyLow, Low, LowAreaSize);
  CopyPhysical(Low, gFirmwareLow, LowAreaSize);
  return Fault;
}

UINT32 Vector(UINT8 Number) {
  const UINT8 *Entry = gLegacyLow + Number * 4;
  return Entry[0] | (Entry[1] << 8) | (Entry[2] << 16) | (static_cast<UINT32>(Entry[3]) << 24);
}

void SetVector(UINT8 Number, UINT16 Segment, UINT16 Offset) {
  UINT8 *Entry = gLegacyLow + Number * 4;
  Entry[0] = static_cast<UINT8>(Offset);
  Entry[1] = static_cast<UINT8>(Offset >> 8);
  Entry[2] = static_cast<UINT8>(Segment);
  Entry[3] = static_cast<UINT8>(Segment >> 8);
}

void BuildLegacyLowArea(const RealMode::Handlers &Handlers) {
  for (UINT8 &Byte : gLegacyLow) Byte = 0;
  gIretOffset = Handlers.Iret;
  for (UINTN Number = 0; Number < 256; ++Number)
    SetVector(static_cast<UINT8>(Number), 0, Handlers.Iret);
  for (UINTN Number = 0; Number < 32; ++Number)
    if (Handlers.Faults[Number] != 0)
      SetVector(static_cast<UINT8>(Number), 0, Handlers.Faults[Number]);
  SetVector(0x15, 0, Handlers.Int15);
  SetVector(InvalidInstructionVector, 0, Handlers.Invalid);
}

void LogFault(UINT8 Fault) {
  const RealMode::ThunkData *D = RealMode::Data();
  LogText("LegacyBiosStandIn: real-mode exception ");
  LogHex(Fault, 2);
  LogText(" at ");
  LogHex(D->FaultCs, 4);
  LogText(":");
  LogHex(D->FaultIp, 4);
  LogEnd();
}

// ---- report of what the video BIOS answered -------------------------------------------

UINT16 Word(const UINT8 *P) { return static_cast<UINT16>(P[0] | (P[1] << 8)); }
UINT32 Dword(const UINT8 *P) { return Word(P) | (static_cast<UINT32>(Word(P + 2)) << 16); }

void LogRegisters(const char *Label, const EFI_IA32_REGISTER_SET &R) {
  LogText(Label);
  LogText("AX=");
  LogHex(R.X.AX, 4);
  LogText(" BX=");
  LogHex(R.X.BX, 4);
  LogText(" CX=");
  LogHex(R.X.CX, 4);
  LogText(" DX=");
  LogHex(R.X.DX, 4);
  LogText(" ES:DI=");
  LogHex(R.X.ES, 4);
  LogText(":");
  LogHex(R.X.DI, 4);
}

void LogControllerInfo(const UINT8 *Block) {
  LogText("LegacyBiosStandIn:   4F00 signature=");
  for (int I = 0; I < 4; ++I) {
    const char Character[2] = {static_cast<char>(Block[I] >= 0x20 && Block[I] < 0x7F ? Block[I] : '?'), 0};
    LogText(Character);
  }
  LogText(" version=");
  LogHex(Word(Block + 4), 4);
  LogText(" total-memory-64k=");
  LogHex(Word(Block + 18), 4);
  const UINT16 ListOffset = Word(Block + 14), ListSegment = Word(Block + 16);
  LogText(" mode-list=");
  LogHex(ListSegment, 4);
  LogText(":");
  LogHex(ListOffset, 4);
  const UINT16 *List = Physical<UINT16>(RealAddress(ListSegment, ListOffset));
  UINTN Count = 0, VbeCount = 0;
  while (Count < 1024 && List[Count] != 0xFFFF) {
    if ((List[Count] & 0x100) != 0) ++VbeCount;
    ++Count;
  }
  LogText(" entries=");
  LogDecimal(Count);
  LogText(" vbe-numbered=");
  LogDecimal(VbeCount);
  LogEnd();
  LogText("LegacyBiosStandIn:   4F00 list:");
  for (UINTN I = 0; I < Count; ++I) {
    LogText(" ");
    LogHex(List[I], 4);
  }
  LogEnd();
}

void LogModeInfo(UINT16 Mode, const UINT8 *Block) {
  LogText("LegacyBiosStandIn:   4F01 mode=");
  LogHex(Mode, 4);
  LogText(" attributes=");
  LogHex(Word(Block + 0), 4);
  LogText(" ");
  LogDecimal(Word(Block + 18));
  LogText("x");
  LogDecimal(Word(Block + 20));
  LogText("x");
  LogDecimal(Block[25]);
  LogText(" model=");
  LogHex(Block[27], 2);
  LogText(" phys-base=");
  LogHex(Dword(Block + 40), 8);
  LogText(" bytes-per-line=");
  LogDecimal(Word(Block + 16));
  LogText(" linear-bytes-per-line=");
  LogDecimal(Word(Block + 50));
  LogText(" linear-masks(size:pos r g b x)=");
  for (int I = 0; I < 4; ++I) {
    LogText(I == 0 ? "" : " ");
    LogDecimal(Block[54 + 2 * I]);
    LogText(":");
    LogDecimal(Block[55 + 2 * I]);
  }
  // The direct-colour fields, which a VBE 2.0 BIOS fills for every mode (the linear
  // ones above are VBE 3.0's).
  LogText(" masks(size:pos r g b x)=");
  for (int I = 0; I < 4; ++I) {
    LogText(I == 0 ? "" : " ");
    LogDecimal(Block[31 + 2 * I]);
    LogText(":");
    LogDecimal(Block[32 + 2 * I]);
  }
  LogEnd();
}

void LogEdid(const UINT8 *Edid) {
  static constexpr UINT8 Header[8] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  bool HeaderOk = true;
  UINT8 Sum = 0;
  for (int I = 0; I < 8; ++I) HeaderOk = HeaderOk && Edid[I] == Header[I];
  for (int I = 0; I < 128; ++I) Sum = static_cast<UINT8>(Sum + Edid[I]);
  LogText("LegacyBiosStandIn:   4F15 edid header=");
  LogText(HeaderOk ? "valid" : "invalid");
  LogText(" checksum=");
  LogText(Sum == 0 ? "valid" : "invalid");
  LogText(" version=");
  LogDecimal(Edid[0x12]);
  LogText(".");
  LogDecimal(Edid[0x13]);
  LogText(" established=");
  LogHex(Edid[0x23], 2);
  LogText(" ");
  LogHex(Edid[0x24], 2);
  LogText(" ");
  LogHex(Edid[0x25], 2);
  LogText(" standard=");
  for (int I = 0; I < 8; ++I) {
    LogText(I == 0 ? "" : " ");
    LogHex(Word(Edid + 0x26 + 2 * I), 4);
  }
  const UINT8 *Detailed = Edid + 0x36;
  LogText(" preferred=");
  LogDecimal(Detailed[2] | ((Detailed[4] & 0xF0) << 4));
  LogText("x");
  LogDecimal(Detailed[5] | ((Detailed[7] & 0xF0) << 4));
  LogEnd();
}

void LogInt10(const EFI_IA32_REGISTER_SET &In, const EFI_IA32_REGISTER_SET &Out) {
  LogRegisters("LegacyBiosStandIn: INT 10 ", In);
  LogText(" -> ");
  LogRegisters("", Out);
  LogEnd();
  const bool Ok = Out.X.AX == 0x004F;
  const UINT8 *Buffer = Physical<UINT8>(RealAddress(In.X.ES, In.X.DI));
  switch (In.X.AX) {
    case 0x4F00:
      if (Ok) LogControllerInfo(Buffer);
      break;
    case 0x4F01:
      if (Ok) LogModeInfo(In.X.CX, Buffer);
      break;
    case 0x4F15:
      if (Ok && In.H.BL == 0x01) LogEdid(Buffer);
      break;
    default:
      break;
  }
}

// ---- fault switches ------------------------------------------------------------------

enum class FaultForm : UINT32 { AnswersNothing = 1, AnswersFailure = 2 };
struct FaultSwitch {
  UINT32 Countdown;
  UINT32 Form;  // FaultForm; requests only
};
static_assert(sizeof(FaultSwitch) == 8);

// One call of the switch's kind: TRUE when it is the call the switch picks; the switch is
// then deleted (Form set from it), else its countdown goes one down.
bool FaultDue(const char16_t *Name, FaultForm *Form) {
  FaultSwitch Switch = {};
  UINTN Size = sizeof(Switch);
  UINT32 Attributes = 0;
  if (EFI_ERROR(gRT->GetVariable(Name, &StandInVariableGuid, &Attributes, &Size, &Switch)) ||
      Size < sizeof(Switch.Countdown) || Switch.Countdown == 0)
    return false;
  if (Switch.Countdown > 1) {
    --Switch.Countdown;
    (void)gRT->SetVariable(Name, &StandInVariableGuid, Attributes, Size, &Switch);
    return false;
  }
  (void)gRT->SetVariable(Name, &StandInVariableGuid, 0, 0, nullptr);
  if (Form != nullptr) {
    *Form = Size >= sizeof(Switch) && Switch.Form == static_cast<UINT32>(FaultForm::AnswersFailure)
                ? FaultForm::AnswersFailure
                : FaultForm::AnswersNothing;
  }
  return true;
}

// The request picked by LegacyBiosStandInFailRequest, failed in its form; TRUE when the
// caller is to see the carry flag.
BOOLEAN FailRequest(UINT8 BiosInt, FaultForm Form, EFI_IA32_REGISTER_SET *Registers) {
  const EFI_IA32_REGISTER_SET In = *Registers;
  BOOLEAN Carry = FALSE;
  if (Form == FaultForm::AnswersFailure) {
    if (BiosInt == 0x10 && In.H.AH == 0x4F) {
      Registers->X.AX = 0x014F;
    } else {
      Registers->X.Flags |= 0x1;
      Carry = TRUE;
    }
  }
  LogText("LegacyBiosStandIn: INT ");
  LogHex(BiosInt, 2);
  LogRegisters(" ", In);
  LogText(Form == FaultForm::AnswersFailure ? " -> failed on purpose (answers failure) AX="
                                            : " -> failed on purpose (answers nothing) AX=");
  LogHex(Registers->X.AX, 4);
  LogText(Carry ? " CF=1" : " CF=0");
  LogEnd();
  return Carry;
}

// ---- protocol members ----------------------------------------------------------------

BOOLEAN EFIAPI StandInInt86(EFI_LEGACY_BIOS_PROTOCOL *, UINT8 BiosInt,
                            EFI_IA32_REGISTER_SET *Registers) {
  if (Registers == nullptr) return TRUE;
  const EFI_IA32_REGISTER_SET In = *Registers;
  FaultForm Form = FaultForm::AnswersNothing;
  if (FaultDue(u"LegacyBiosStandInFailRequest", &Form)) return FailRequest(BiosInt, Form, Registers);
  if (gNoAnswer && gRomInstalled && BiosInt == 0x10) {
    LogRegisters("LegacyBiosStandIn: INT 10 ", In);
    LogText(" -> left unanswered (the BIOS answers nothing)");
    LogEnd();
    return FALSE;
  }
  if (gNoVbe && BiosInt == 0x10 && In.H.AH == 0x4F) {
    // A BIOS without VBE has no handler for these: the registers come back as they
    // went in, so AL is not 0x4F.
    LogRegisters("LegacyBiosStandIn: INT 10 ", In);
    LogText(" -> left unanswered (VBE switched off)");
    LogEnd();
    return FALSE;
  }
  if (gNoMode12 && BiosInt == 0x10 && In.H.AH == 0x00 && (In.H.AL & 0x7F) == 0x12) {
    LogRegisters("LegacyBiosStandIn: INT 10 ", In);
    LogText(" -> left unanswered (mode 12h switched off)");
    LogEnd();
    return FALSE;
  }
  if (gNoDdc && BiosInt == 0x10 && In.X.AX == 0x4F15) {
    LogRegisters("LegacyBiosStandIn: INT 10 ", In);
    LogText(" -> left unanswered (DDC switched off)");
    LogEnd();
    return FALSE;
  }
  if (BiosInt == 0x10 && In.X.AX == 0x1112 && HasVariable(gRT, u"LegacyBiosStandInNo8x8Font")) {
    LogRegisters("LegacyBiosStandIn: INT 10 ", In);
    LogText(" -> left unanswered (8x8 font switched off)");
    LogEnd();
    return FALSE;
  }
  const UINT32 Target = Vector(BiosInt);
  const UINT16 MovesBefore = RealMode::Data()->BlockMoves;
  const UINT16 IretBefore = RealMode::Data()->IretVectors;
  const UINT8 Fault = LegacyCall(RealMode::CallKind::Interrupt, static_cast<UINT16>(Target >> 16),
                                 static_cast<UINT16>(Target), Registers);
  if (BiosInt == 0x10) LogInt10(In, *Registers);
  if (RealMode::Data()->BlockMoves != MovesBefore) {
    LogText("LegacyBiosStandIn:   INT 15 AH=87 block moves during the call: ");
    LogDecimal(static_cast<UINT16>(RealMode::Data()->BlockMoves - MovesBefore));
    LogEnd();
  }
  if (RealMode::Data()->IretVectors != IretBefore) {
    LogText("LegacyBiosStandIn:   interrupts that reached the bare IRET during the call: ");
    LogDecimal(static_cast<UINT16>(RealMode::Data()->IretVectors - IretBefore));
    LogEnd();
  }
  if (Fault != RealMode::NoFault) {
    LogFault(Fault);
    return TRUE;
  }
  return (Registers->X.Flags & 0x1) != 0 ? TRUE : FALSE;
}

// The x86 legacy image inside a PCI option ROM image, which may hold several images
// (legacy, UEFI, others) one after another.
bool FindLegacyImage(EFI_PCI_IO_PROTOCOL *PciIo, UINT8 **Image, UINT32 *Size) {
  auto *Rom = static_cast<UINT8 *>(PciIo->RomImage);
  const UINT64 RomSize = PciIo->RomSize;
  UINT64 Offset = 0;
  while (Rom != nullptr && Offset + 0x1A <= RomSize) {
    UINT8 *Candidate = Rom + Offset;
    if (Word(Candidate) != 0xAA55) return false;
    const UINT16 PcirOffset = Word(Candidate + 0x18);
    if (Offset + PcirOffset + 0x18 > RomSize) return false;
    const UINT8 *Pcir = Candidate + PcirOffset;
    if (Dword(Pcir) != 0x52494350) return false;  // "PCIR"
    const UINT32 Length = Word(Pcir + 0x10) * 512U;
    if (Length == 0) return false;
    if (Pcir[0x14] == 0x00) {  // code type: x86 PC-AT
      *Image = Candidate;
      *Size = Length;
      return Offset + Length <= RomSize;
    }
    if ((Pcir[0x15] & 0x80) != 0) return false;  // last image
    Offset += Length;
  }
  return false;
}

EFI_STATUS EFIAPI StandInCheckPciRom(EFI_LEGACY_BIOS_PROTOCOL *, EFI_HANDLE PciHandle,
                                     VOID **RomImage, UINTN *RomSize, UINTN *Flags) {
  EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(PciHandle, &gEfiPciIoProtocolGuid,
                                          reinterpret_cast<VOID **>(&PciIo));
  if (EFI_ERROR(Status)) return Status;
  UINT8 *Image = nullptr;
  UINT32 Size = 0;
  const bool Found = FindLegacyImage(PciIo, &Image, &Size);
  LogText("LegacyBiosStandIn: CheckPciRom rom-size=");
  LogHex(PciIo->RomSize, 8);
  LogText(Found ? " legacy-image-size=" : " no legacy image");
  if (Found) LogHex(Size, 8);
  LogEnd();
  if (!Found) return EFI_UNSUPPORTED;
  if (RomImage != nullptr) *RomImage = Image;
  if (RomSize != nullptr) *RomSize = Size;
  // Bit 0: a legacy image is there.
  if (Flags != nullptr) *Flags = 1;
  return EFI_SUCCESS;
}

EFI_STATUS OpenLegacyRegion() {
  if (gRegionOpened) {
    SetLegacyRegion(PamReadWrite);
    return EFI_SUCCESS;
  }
  const UINT32 Id = HostBridgeRead32(0);
  gPamOffset = 0;
  for (const HostBridge &Bridge : KnownHostBridges)
    if (Bridge.VendorDevice == Id) gPamOffset = Bridge.PamC0000;
  if (gPamOffset == 0) {
    LogText("LegacyBiosStandIn: unknown host bridge ");
    LogHex(Id, 8);
    LogEnd();
    return EFI_UNSUPPORTED;
  }
  EFI_STATUS Status = gBS->AllocatePool(EfiBootServicesData, LegacyRegionSize,
                                        reinterpret_cast<VOID **>(&gSavedRegion));
  if (EFI_ERROR(Status)) return Status;
  gSavedPam[0] = HostBridgeRead8(gPamOffset);
  gSavedPam[1] = HostBridgeRead8(static_cast<UINT8>(gPamOffset + 1));
  SetLegacyRegion(PamReadWrite);
  CopyPhysical(gSavedRegion, Physical<UINT8>(LegacyRegionBase), LegacyRegionSize);
  gRegionOpened = true;
  LogText("LegacyBiosStandIn: legacy region opened, PAM was ");
  LogHex(gSavedPam[0], 2);
  LogText(" ");
  LogHex(gSavedPam[1], 2);
  LogEnd();
  return EFI_SUCCESS;
}

void LogLocation(const PciLocation &Where) {
  LogHex(Where.Segment, 4);
  LogText(":");
  LogHex(Where.Bus, 2);
  LogText(":");
  LogHex(Where.Device, 2);
  LogText(".");
  LogHex(Where.Function, 1);
}

// "LegacyBiosStandIn: InstallPciRom <location> <verdict>", the reason to follow.
void LogInstall(const PciLocation &Where, const char *Verdict) {
  LogText("LegacyBiosStandIn: InstallPciRom ");
  LogLocation(Where);
  LogText(Verdict);
}

// Adapters whose memory-mapped registers mirror the legacy VGA ports 0x3C0-0x3DF: the
// BAR and the offset at which port 0x3C0 appears (measured in QEMU: a port write shows
// there only on the adapter the ports reach). The ATI adapter has no such mirror.
struct VgaPortWindow {
  UINT16 Vendor;
  UINT16 Device;
  UINT8 Bar;
  UINT32 Port3C0;
};
constexpr VgaPortWindow KnownVgaPortWindows[] = {
    {0x1234, 0x1111, 2, 0x400},  // std VGA: its MMIO BAR, 0x400-0x41F
    {0x1013, 0x00B8, 1, 0x000},  // cirrus: its MMIO BAR, 0x00-0x1F
};
constexpr UINT16 SequencerIndexPort = 0x3C4;

const VgaPortWindow *WindowOf(EFI_PCI_IO_PROTOCOL *PciIo) {
  UINT16 Id[2] = {};
  if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint16, 0, 2, Id))) return nullptr;
  for (const VgaPortWindow &Window : KnownVgaPortWindows)
    if (Window.Vendor == Id[0] && Window.Device == Id[1]) return &Window;
  return nullptr;
}

// Whether port writes land on the adapter behind Window: two values of the sequencer
// index go out through the port and must each come back through the window. The index
// is put back afterwards. Seen receives what the window showed.
bool SeesPortWrites(EFI_PCI_IO_PROTOCOL *PciIo, const VgaPortWindow &Window, UINT8 Seen[2]) {
  const UINT64 Offset = Window.Port3C0 + (SequencerIndexPort - 0x3C0);
  const UINT8 Saved = PortRead8(SequencerIndexPort);
  constexpr UINT8 Written[2] = {0x02, 0x04};  // within the std VGA's three index bits
  bool Lands = true;
  for (UINTN I = 0; I < 2; ++I) {
    PortWrite8(SequencerIndexPort, Written[I]);
    Seen[I] = 0;
    if (EFI_ERROR(PciIo->Mem.Read(PciIo, EfiPciIoWidthUint8, Window.Bar, Offset, 1, &Seen[I])) ||
        Seen[I] != Written[I])
      Lands = false;
  }
  PortWrite8(SequencerIndexPort, Saved);
  return Lands;
}

// Another adapter whose register window shows the port writes, or null.
EFI_PCI_IO_PROTOCOL *AdapterSeeingPortWrites(EFI_PCI_IO_PROTOCOL *Except) {
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, nullptr, &Count,
                                        &Handles)))
    return nullptr;
  EFI_PCI_IO_PROTOCOL *Found = nullptr;
  for (UINTN I = 0; I < Count && Found == nullptr; ++I) {
    EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiPciIoProtocolGuid,
                                      reinterpret_cast<VOID **>(&PciIo))) ||
        PciIo == Except)
      continue;
    const VgaPortWindow *Window = WindowOf(PciIo);
    UINT8 Seen[2];
    if (Window != nullptr && SeesPortWrites(PciIo, *Window, Seen)) Found = PciIo;
  }
  gBS->FreePool(Handles);
  return Found;
}

// Whether the legacy VGA ports reach this adapter. QEMU routes them to one adapter only
// (the one created last on its command line), whichever holds the VGA attributes. The
// adapter's own register window shows whether a port write landed on it; an adapter
// without one is reached unless another adapter's window shows the write.
bool LegacyPortsReach(EFI_PCI_IO_PROTOCOL *PciIo, const PciLocation &Where) {
  if (const VgaPortWindow *Window = WindowOf(PciIo)) {
    UINT8 Seen[2];
    if (SeesPortWrites(PciIo, *Window, Seen)) return true;
    LogInstall(Where, " refused: the legacy VGA ports do not reach it (sequencer index 02 and 04 "
                      "written to port 03C4 read back ");
    LogHex(Seen[0], 2);
    LogText(" and ");
    LogHex(Seen[1], 2);
    LogText(" through BAR ");
    LogDecimal(Window->Bar);
    LogText(" offset ");
    LogHex(Window->Port3C0 + (SequencerIndexPort - 0x3C0), 4);
    LogText(")");
    LogEnd();
    return false;
  }
  if (EFI_PCI_IO_PROTOCOL *Other = AdapterSeeingPortWrites(PciIo)) {
    PciLocation There = {};
    (void)Other->GetLocation(Other, &There.Segment, &There.Bus, &There.Device, &There.Function);
    LogInstall(Where, " refused: the legacy VGA ports do not reach it (they reach ");
    LogLocation(There);
    LogText(", whose register window shows the port writes)");
    LogEnd();
    return false;
  }
  LogInstall(Where, ": no register window of its own, and no other adapter's shows the port "
                    "writes: the legacy ports taken to reach it");
  LogEnd();
  return true;
}

// What the video-device policy needs to know of one PCI function.
struct DisplayFacts {
  bool Display;      // a display controller (class 03, or the old VGA class 00/01)
  bool VgaClass;     // VGA compatible (class 03/00/00 or 00/01): its BIOS drives the VGA ranges
  bool HoldsVga;     // the legacy VGA memory range and the VGA ports (full or 16-bit) enabled
  bool HasVideoBios; // an x86 image in its ROM
  UINT64 Attributes;
  UINT64 Supported;
};

DisplayFacts FactsOf(EFI_PCI_IO_PROTOCOL *PciIo) {
  DisplayFacts Facts = {};
  UINT8 Class[3] = {};  // programming interface, subclass, base class (config 09-0B)
  if (EFI_ERROR(PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, 0x09, 3, Class))) return Facts;
  Facts.Display = Class[2] == 0x03 || (Class[2] == 0x00 && Class[1] == 0x01);
  Facts.VgaClass = (Class[2] == 0x03 && Class[1] == 0x00 && Class[0] == 0x00) ||
                   (Class[2] == 0x00 && Class[1] == 0x01);
  if (EFI_ERROR(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationGet, 0, &Facts.Attributes)))
    Facts.Attributes = 0;
  if (EFI_ERROR(PciIo->Attributes(PciIo, EfiPciIoAttributeOperationSupported, 0, &Facts.Supported)))
    Facts.Supported = 0;
  Facts.HoldsVga =
      (Facts.Attributes & EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY) != 0 &&
      (Facts.Attributes & (EFI_PCI_IO_ATTRIBUTE_VGA_IO | EFI_PCI_IO_ATTRIBUTE_VGA_IO_16)) != 0;
  UINT8 *Image = nullptr;
  UINT32 Size = 0;
  Facts.HasVideoBios = FindLegacyImage(PciIo, &Image, &Size);
  return Facts;
}

// "(attributes <enabled>, supported <supported>)"
void LogAttributes(const DisplayFacts &Facts) {
  LogText("(attributes ");
  LogHex(Facts.Attributes, 8);
  LogText(", supported ");
  LogHex(Facts.Supported, 8);
  LogText(")");
}

// The other display controllers: the first that holds the VGA ranges (null if none) and
// how many have a video BIOS.
struct OtherDisplays {
  EFI_PCI_IO_PROTOCOL *HoldingVga;
  UINTN WithVideoBios;
};

OtherDisplays OtherDisplaysThan(EFI_PCI_IO_PROTOCOL *Except) {
  OtherDisplays Others = {nullptr, 0};
  UINTN Count = 0;
  EFI_HANDLE *Handles = nullptr;
  if (EFI_ERROR(gBS->LocateHandleBuffer(ByProtocol, &gEfiPciIoProtocolGuid, nullptr, &Count,
                                        &Handles)))
    return Others;
  for (UINTN I = 0; I < Count; ++I) {
    EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handles[I], &gEfiPciIoProtocolGuid,
                                      reinterpret_cast<VOID **>(&PciIo))) ||
        PciIo == Except)
      continue;
    const DisplayFacts Facts = FactsOf(PciIo);
    if (!Facts.Display) continue;
    if (Facts.HoldsVga && Others.HoldingVga == nullptr) Others.HoldingVga = PciIo;
    if (Facts.HasVideoBios) ++Others.WithVideoBios;
  }
  gBS->FreePool(Handles);
  return Others;
}

void LogRefusedAttributes(const PciLocation &Where, const DisplayFacts &Facts, const char *Why) {
  LogInstall(Where, " refused: it does not hold the VGA memory and I/O attributes ");
  LogAttributes(Facts);
  LogText(Why);
  LogEnd();
}

// The platform's choice of the video device, the one legacy video BIOS a machine can
// have (a compatibility layer's "VGA handle"), stated here and nowhere else:
//   1. the display controller that holds the legacy VGA memory and I/O ranges, where
//      one does; and, QEMU being what it is, only where the legacy ports reach it;
//   2. where none does, the one display controller with a video BIOS, when it is not
//      VGA compatible (a lone adapter of another display class, such as a VBE-only
//      one): its BIOS drives no VGA range, so none needs to reach it.
// Everything else is refused: a VGA-compatible controller without the VGA ranges (its
// BIOS would program ranges that do not reach it), any controller while another holds
// them, and a non-VGA controller beside other display controllers with a video BIOS.
EFI_STATUS MayOwnLegacyVideo(EFI_PCI_IO_PROTOCOL *PciIo, const PciLocation &Where) {
  const DisplayFacts Facts = FactsOf(PciIo);
  if (Facts.HoldsVga) return LegacyPortsReach(PciIo, Where) ? EFI_SUCCESS : EFI_UNSUPPORTED;
  if (Facts.VgaClass || !Facts.Display) {
    LogRefusedAttributes(Where, Facts, "");
    return EFI_UNSUPPORTED;
  }
  const OtherDisplays Others = OtherDisplaysThan(PciIo);
  if (Others.HoldingVga != nullptr) {
    PciLocation There = {};
    (void)Others.HoldingVga->GetLocation(Others.HoldingVga, &There.Segment, &There.Bus,
                                         &There.Device, &There.Function);
    LogInstall(Where, " refused: it does not hold the VGA memory and I/O attributes ");
    LogAttributes(Facts);
    LogText(", ");
    LogLocation(There);
    LogText(" does");
    LogEnd();
    return EFI_UNSUPPORTED;
  }
  if (Others.WithVideoBios != 0) {
    LogRefusedAttributes(Where, Facts, ", and it is not the only display controller with a "
                                       "video BIOS");
    return EFI_UNSUPPORTED;
  }
  LogInstall(Where, ": the one display controller with a video BIOS, not VGA compatible, and "
                    "none holds the VGA memory and I/O attributes ");
  LogAttributes(Facts);
  LogEnd();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI StandInInstallPciRom(EFI_LEGACY_BIOS_PROTOCOL *, EFI_HANDLE PciHandle,
                                       VOID **RomImage, UINTN *Flags, UINT8 *DiskStart,
                                       UINT8 *DiskEnd, VOID **RomShadowAddress,
                                       UINT32 *ShadowedRomSize) {
  (void)RomImage;
  (void)Flags;
  (void)DiskStart;
  (void)DiskEnd;
  if (PciHandle == nullptr) return EFI_UNSUPPORTED;
  EFI_PCI_IO_PROTOCOL *PciIo = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(PciHandle, &gEfiPciIoProtocolGuid,
                                          reinterpret_cast<VOID **>(&PciIo));
  if (EFI_ERROR(Status)) return Status;
  PciLocation Where = {};
  Status = PciIo->GetLocation(PciIo, &Where.Segment, &Where.Bus, &Where.Device, &Where.Function);
  if (EFI_ERROR(Status)) return Status;
  if (FaultDue(u"LegacyBiosStandInFailInstall", nullptr)) {
    LogInstall(Where, " failed on purpose: EFI_OUT_OF_RESOURCES");
    LogEnd();
    return EFI_OUT_OF_RESOURCES;
  }

  if (gRomInstalled) {
    // One legacy region, one video BIOS: a second request for the same device, whatever
    // handle the PCI bus gave it since, finds its ROM installed, as a compatibility layer
    // leaves it.
    if (!(gRomOwner == Where)) {
      LogInstall(Where, " refused: the legacy region holds the video BIOS of ");
      LogLocation(gRomOwner);
      LogEnd();
      return EFI_OUT_OF_RESOURCES;
    }
    LogInstall(Where, ": already installed");
    LogEnd();
  } else {
    UINT8 *Image = nullptr;
    UINT32 Size = 0;
    if (!FindLegacyImage(PciIo, &Image, &Size)) return EFI_UNSUPPORTED;
    if (Size > LegacyRegionSize) return EFI_OUT_OF_RESOURCES;
    Status = MayOwnLegacyVideo(PciIo, Where);
    if (EFI_ERROR(Status)) return Status;
    Status = OpenLegacyRegion();
    if (EFI_ERROR(Status)) return Status;
    CopyPhysical(Physical<UINT8>(LegacyRegionBase), Image, Size);

    // The initialisation entry takes the adapter's bus/device/function in AX.
    const UINT16 BusDeviceFunction =
        static_cast<UINT16>((Where.Bus << 8) | (Where.Device << 3) | Where.Function);
    EFI_IA32_REGISTER_SET Registers = {};
    Registers.X.AX = BusDeviceFunction;
    const UINT8 Fault = LegacyCall(RealMode::CallKind::FarCall, RomSegment, RomInitOffset,
                                   &Registers);
    // Only reads are needed from here on; a compatibility layer write-protects
    // shadowed ROMs the same way.
    SetLegacyRegion(PamReadOnly);
    const UINT32 Int10 = Vector(0x10);
    LogText("LegacyBiosStandIn: InstallPciRom ran C000:0003 with AX=");
    LogHex(BusDeviceFunction, 4);
    LogText(", INT 10 vector now ");
    LogHex(Int10 >> 16, 4);
    LogText(":");
    LogHex(Int10 & 0xFFFF, 4);
    LogText(", block moves ");
    LogDecimal(RealMode::Data()->BlockMoves);
    LogText(", other INT 15 ");
    LogDecimal(RealMode::Data()->OtherInt15);
    LogEnd();
    if (Fault != RealMode::NoFault) {
      LogFault(Fault);
      return EFI_DEVICE_ERROR;
    }
    // A ROM that never hooked INT 10h would leave every later request unanswered.
    if (Int10 == gIretOffset) {
      LogInstall(Where, " failed: INT 10 still on the stand-in's IRET after the ROM's "
                        "initialisation");
      LogEnd();
      return EFI_DEVICE_ERROR;
    }
    gRomOwner = Where;
    gRomInstalled = true;
    // A compatibility layer leaves the video BIOS's INT 10h in the machine's own vector
    // table as well, where firmware drivers look for a video BIOS before they put a
    // handler of their own into the legacy region (measured: OVMF's QEMU video driver,
    // started after the install with page 0 taken, leaves the region alone only when
    // INT 10h points into segments C000-EFFF; otherwise the ROM's next request runs into
    // its VBE shim, written over 0xC0000).
    if (!gInt10Published) {
      CopyPhysical(gFirmwareInt10, Physical<UINT8>(0x10 * 4), sizeof(gFirmwareInt10));
      gInt10Published = true;
    }
    CopyPhysical(Physical<UINT8>(0x10 * 4), gLegacyLow + 0x10 * 4, sizeof(gFirmwareInt10));
    gShadowedSize = Physical<UINT8>(LegacyRegionBase)[2] * 512U;
    if (gNoAnswer) {
      LogInstall(Where, ": from now on every INT 10 request comes back as sent (noanswer)");
      LogEnd();
      // The screen as the ROM's initialisation left it, before its caller's first
      // request: what a caller that gives up on the BIOS must leave behind.
      LogText("SCREENSHOT rom-initialised");
      LogEnd();
      gBS->Stall(1000000);
    }
  }
  if (RomShadowAddress != nullptr)
    *RomShadowAddress = Physical<VOID>(LegacyRegionBase);
  if (ShadowedRomSize != nullptr) *ShadowedRomSize = gShadowedSize;
  return EFI_SUCCESS;
}

// The members the video driver never calls.
BOOLEAN EFIAPI StandInFarCall86(EFI_LEGACY_BIOS_PROTOCOL *, UINT16, UINT16,
                                EFI_IA32_REGISTER_SET *, VOID *, UINTN) {
  return TRUE;
}
EFI_STATUS EFIAPI StandInLegacyBoot(EFI_LEGACY_BIOS_PROTOCOL *, VOID *, UINT32, VOID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI StandInUpdateKeyboardLedStatus(EFI_LEGACY_BIOS_PROTOCOL *, UINT8) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI StandInGetBbsInfo(EFI_LEGACY_BIOS_PROTOCOL *, UINT16 *, VOID **, UINT16 *,
                                    VOID **) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI StandInShadowAllLegacyOproms(EFI_LEGACY_BIOS_PROTOCOL *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI StandInPrepareToBootEfi(EFI_LEGACY_BIOS_PROTOCOL *, UINT16 *, VOID **) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI StandInGetLegacyRegion(EFI_LEGACY_BIOS_PROTOCOL *, UINTN, UINTN, UINTN,
                                         VOID **) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI StandInCopyLegacyRegion(EFI_LEGACY_BIOS_PROTOCOL *, UINTN, VOID *, VOID *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI StandInBootUnconventionalDevice(EFI_LEGACY_BIOS_PROTOCOL *, UINT32, UINT32,
                                                  VOID *, VOID *) {
  return EFI_UNSUPPORTED;
}

EFI_LEGACY_BIOS_PROTOCOL gLegacyBios = {
    StandInInt86,
    StandInFarCall86,
    StandInCheckPciRom,
    StandInInstallPciRom,
    StandInLegacyBoot,
    StandInUpdateKeyboardLedStatus,
    StandInGetBbsInfo,
    StandInShadowAllLegacyOproms,
    StandInPrepareToBootEfi,
    StandInGetLegacyRegion,
    StandInCopyLegacyRegion,
    StandInBootUnconventionalDevice,
};

// Word anywhere in the command line the shell passed.
template <UINTN Size>
bool HasOption(const EFI_LOADED_IMAGE_PROTOCOL *Image, const char16_t (&Word)[Size]) {
  constexpr UINTN WordLength = Size - 1;
  const auto *Options = static_cast<const CHAR16 *>(Image->LoadOptions);
  const UINTN Length = Options == nullptr ? 0 : Image->LoadOptionsSize / sizeof(CHAR16);
  for (UINTN Start = 0; Start + WordLength <= Length; ++Start) {
    UINTN Matched = 0;
    while (Matched < WordLength && Options[Start + Matched] == Word[Matched]) ++Matched;
    if (Matched == WordLength) return true;
  }
  return false;
}

bool HasVariable(EFI_RUNTIME_SERVICES *RuntimeServices, const char16_t *Name) {
  UINT8 Value[16];
  UINTN Size = sizeof(Value);
  UINT32 Attributes = 0;
  const EFI_STATUS Status = RuntimeServices->GetVariable(Name,
                                                         &StandInVariableGuid, &Attributes,
                                                         &Size, Value);
  return Status == EFI_SUCCESS || Status == EFI_BUFFER_TOO_SMALL;
}

EFI_STATUS EFIAPI StandInUnload(EFI_HANDLE) {
  EFI_STATUS Status = gBS->UninstallProtocolInterface(gProtocolHandle, &gEfiLegacyBiosProtocolGuid,
                                                      &gLegacyBios);
  if (EFI_ERROR(Status)) return Status;
  if (gInt10Published)
    CopyPhysical(Physical<UINT8>(0x10 * 4), gFirmwareInt10, sizeof(gFirmwareInt10));
  if (gRegionOpened) {
    SetLegacyRegion(PamReadWrite);
    CopyPhysical(Physical<UINT8>(LegacyRegionBase), gSavedRegion, LegacyRegionSize);
    HostBridgeWrite8(gPamOffset, gSavedPam[0]);
    HostBridgeWrite8(static_cast<UINT8>(gPamOffset + 1), gSavedPam[1]);
    gBS->FreePool(gSavedRegion);
  }
  if (gOwnsPageZero) gBS->FreePages(0, 1);
  gBS->FreePages(RealMode::BlockBase, RealMode::BlockPages);
  LogText("LegacyBiosStandIn: unloaded");
  LogEnd();
  return EFI_SUCCESS;
}

// Media device path node of a file in a firmware volume (PI): the node header, then
// the file's name.
constexpr UINT8 MediaPiwgFirmwareFile = 0x06;
constexpr UINT32 EventNotifySignal = 0x00000200;
VOID *gImageRegistration;

const EFI_GUID *FirmwareFileName(const EFI_DEVICE_PATH_PROTOCOL *Path) {
  if (Path == nullptr || Path->Type != MEDIA_DEVICE_PATH || Path->SubType != MediaPiwgFirmwareFile ||
      DevicePathNodeLength(Path) != sizeof(EFI_DEVICE_PATH_PROTOCOL) + sizeof(EFI_GUID))
    return nullptr;
  return reinterpret_cast<const EFI_GUID *>(Path + 1);
}

void LogImageBase(const EFI_LOADED_IMAGE_PROTOCOL &Image) {
  const UINT64 Base = reinterpret_cast<UINTN>(Image.ImageBase);
  LogText(" at 0x");
  LogHex(Base, (Base >> 32) != 0 ? 16 : 8);
}

// Each loaded-image interface the registration hands back, with the image's base
// address, which tells a second load of a file (a new base) from the first.
void EFIAPI ImageLoaded(EFI_EVENT, VOID *) {
  for (;;) {
    EFI_HANDLE Handle = nullptr;
    UINTN Size = sizeof(Handle);
    if (EFI_ERROR(gBS->LocateHandle(ByRegisterNotify, nullptr, gImageRegistration, &Size, &Handle)))
      return;
    EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
    if (EFI_ERROR(gBS->HandleProtocol(Handle, &gEfiLoadedImageProtocolGuid,
                                      reinterpret_cast<VOID **>(&Image))))
      continue;
    const EFI_GUID *Name = FirmwareFileName(Image->FilePath);
    LogText("LegacyBiosStandIn: image loaded ");
    if (Name != nullptr) {
      LogText("FvFile(");
      LogGuid(*Name);
      LogText(")");
    } else {
      LogText("(not from a firmware volume)");
    }
    LogImageBase(*Image);
    LogEnd();
  }
}

void ReportLoadedImages() {
  EFI_EVENT Event = nullptr;
  if (EFI_ERROR(gBS->CreateEvent(EventNotifySignal, TPL_CALLBACK, ImageLoaded, nullptr, &Event)) ||
      EFI_ERROR(gBS->RegisterProtocolNotify(&gEfiLoadedImageProtocolGuid, Event,
                                            &gImageRegistration))) {
    LogText("LegacyBiosStandIn: no image-load notification");
    LogEnd();
  }
}

}  // namespace

extern "C" EFI_STATUS EFIAPI StandInEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  gBS = SystemTable->BootServices;
  gRT = SystemTable->RuntimeServices;
  EFI_LOADED_IMAGE_PROTOCOL *Image = nullptr;
  EFI_STATUS Status = gBS->HandleProtocol(ImageHandle, &gEfiLoadedImageProtocolGuid,
                                          reinterpret_cast<VOID **>(&Image));
  if (EFI_ERROR(Status)) return Status;
  gNoVbe = HasOption(Image, u"novbe") ||
           HasVariable(SystemTable->RuntimeServices, u"LegacyBiosStandInNoVbe");
  gNoMode12 = HasOption(Image, u"nomode12") ||
              HasVariable(SystemTable->RuntimeServices, u"LegacyBiosStandInNoMode12");
  gNoDdc = HasOption(Image, u"noddc") ||
           HasVariable(SystemTable->RuntimeServices, u"LegacyBiosStandInNoDdc");
  gNoAnswer = HasOption(Image, u"noanswer") ||
              HasVariable(SystemTable->RuntimeServices, u"LegacyBiosStandInNoAnswer");

  EFI_PHYSICAL_ADDRESS Block = RealMode::BlockBase;
  Status = gBS->AllocatePages(AllocateAddress, EfiBootServicesCode, RealMode::BlockPages, &Block);
  if (EFI_ERROR(Status)) {
    LogText("LegacyBiosStandIn: the block at 0x8000 is taken");
    LogEnd();
    return Status;
  }
  RealMode::Handlers Handlers;
  RealMode::Install(&Handlers);
  BuildLegacyLowArea(Handlers);

  // A round trip through real mode before anything depends on it: an interrupt whose
  // vector is the bare IRET must hand every register back unchanged.
  EFI_IA32_REGISTER_SET Probe = {};
  Probe.E.EAX = 0x12345678;
  Probe.E.EBX = 0x9ABCDEF0;
  Probe.E.ESI = 0x0BADF00D;
  Probe.X.ES = 0x1234;
  Probe.X.DS = 0x5678;
  const UINT8 Fault = LegacyCall(RealMode::CallKind::Interrupt, 0, Handlers.Iret, &Probe);
  const bool RoundTrip = Fault == RealMode::NoFault && Probe.E.EAX == 0x12345678 &&
                         Probe.E.EBX == 0x9ABCDEF0 && Probe.E.ESI == 0x0BADF00D &&
                         Probe.X.ES == 0x1234 && Probe.X.DS == 0x5678;
  LogText("LegacyBiosStandIn: real-mode round trip ");
  LogText(RoundTrip ? "ok" : "FAILED");
  LogEnd();
  if (!RoundTrip) {
    gBS->FreePages(RealMode::BlockBase, RealMode::BlockPages);
    return EFI_DEVICE_ERROR;
  }

  Status = gBS->InstallProtocolInterface(&gProtocolHandle, &gEfiLegacyBiosProtocolGuid,
                                         EFI_NATIVE_INTERFACE, &gLegacyBios);
  if (EFI_ERROR(Status)) {
    gBS->FreePages(RealMode::BlockBase, RealMode::BlockPages);
    return Status;
  }
  EFI_PHYSICAL_ADDRESS PageZero = 0;
  gOwnsPageZero =
      !EFI_ERROR(gBS->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &PageZero));
  Image->Unload = StandInUnload;
  LogText("LegacyBiosStandIn: installed; VBE requests ");
  LogText(gNoVbe ? "left unanswered (novbe)" : "go to the video BIOS");
  if (gNoMode12) LogText("; mode 12h left unanswered (nomode12)");
  LogEnd();
  if (gNoDdc) {
    LogText("LegacyBiosStandIn: 4F15 (VBE/DDC) left unanswered (noddc)");
    LogEnd();
  }
  if (gNoAnswer) {
    LogText("LegacyBiosStandIn: INT 10 left unanswered once a ROM's initialisation has "
            "succeeded (noanswer)");
    LogEnd();
  }
  if (const EFI_GUID *Name = FirmwareFileName(Image->FilePath)) {
    LogText("LegacyBiosStandIn: dispatched from FvFile(");
    LogGuid(*Name);
    LogText(")");
    LogImageBase(*Image);
    LogEnd();
    ReportLoadedImages();
  }
  return EFI_SUCCESS;
}
