// The INT 10h requests of the video BIOS, one small function each, and the mechanism they
// share: how a request's registers are set, where a buffer goes, how the answer is read.
#include "Int10Request.h"

#include "EdidParser.h"

namespace {

// VBE 4F00 with this signature in the block asks for the VBE 2.0 fields.
constexpr UINT8 VbeRequestSignature[4] = {'V', 'B', 'E', '2'};

// VBE 4F15 BL: 01 read EDID; CX 0 the controller unit, DX 0 the block.
constexpr UINT16 DdcReadEdid = 0x0001;

// AH and AL of a request as one AX.
constexpr UINT16 MakeAx(UINT8 Ah, UINT8 Al) { return static_cast<UINT16>((Ah << 8) | Al); }

// The start of every request: Regs cleared, then AX and BX set.
void StartRequest(Int10Registers &Regs, UINT16 Ax, UINT16 Bx) {
  ZeroMem(&Regs, sizeof(Regs));
  Regs.X.AX = Ax;
  Regs.X.BX = Bx;
}

// A buffer below 1 MiB goes to the BIOS in ES:DI, designating the address exactly.
void SetRealModeBuffer(Int10Registers &Regs, const VOID *Buffer) {
  const UINT32 Address = static_cast<UINT32>(reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Buffer));
  Regs.X.ES = static_cast<UINT16>((Address >> 4) & 0xF000);
  Regs.X.DI = static_cast<UINT16>(Address & 0xFFFF);
}

// Makes the request; the BOOLEAN of Int86 is not examined, the BIOS's answer is read
// from the registers.
void CallVideoBios(VideoDevice *Device, Int10Registers &Regs) {
  (void)Device->LegacyBios->Int86(Device->LegacyBios, VideoBiosInterrupt, &Regs);
}

// A VGA BIOS request that takes AX and BX, made with the register set Regs, which then
// holds the answer.
void RequestVgaBios(VideoDevice *Device, Int10Registers &Regs, UINT16 Ax, UINT16 Bx) {
  StartRequest(Regs, Ax, Bx);
  CallVideoBios(Device, Regs);
}

// A VBE request that answers in Block, part of the page below 1 MiB: the block is
// cleared, passed in ES:DI, and TRUE returned when the BIOS reports success in AX.
bool CallVbe(VideoDevice *Device, Int10Registers &Regs, VOID *Block, UINTN Size) {
  ZeroMem(Block, Size);
  SetRealModeBuffer(Regs, Block);
  CallVideoBios(Device, Regs);
  return Regs.X.AX == VbeSuccess;
}

}  // namespace

bool VbeGetControllerInfo(VideoDevice *Device) {
  Int10Registers Regs;
  StartRequest(Regs, VbeReturnControllerInfo, 0);
  // The one VBE block that carries something in: it is not cleared by CallVbe.
  ZeroMem(Device->VbeInfo, LowMemoryBlock::VbeInfoSize);
  CopyMem(Device->VbeInfo, VbeRequestSignature, sizeof(VbeRequestSignature));
  SetRealModeBuffer(Regs, Device->VbeInfo);
  CallVideoBios(Device, Regs);
  return Regs.X.AX == VbeSuccess;
}

bool VbeGetModeInfo(VideoDevice *Device, UINT16 ModeNumber) {
  Int10Registers Regs;
  StartRequest(Regs, VbeReturnModeInfo, 0);
  Regs.X.CX = ModeNumber;
  return CallVbe(Device, Regs, Device->VbeModeInfo, LowMemoryBlock::VbeModeInfoSize);
}

bool VbeSetLinearMode(VideoDevice *Device, UINT16 ModeNumber) {
  Int10Registers Regs;
  StartRequest(Regs, VbeSetMode, static_cast<UINT16>(ModeNumber | VbeModeLinearFrameBuffer));
  return CallVbe(Device, Regs, Device->VbeCrtcInfo, LowMemoryBlock::CrtcInfoSize);
}

bool VbeReadEdid(VideoDevice *Device) {
  Int10Registers Regs;
  StartRequest(Regs, VbeDisplayDataChannel, DdcReadEdid);
  return CallVbe(Device, Regs, Device->VbeEdid, EdidBlockSize);
}

void VgaSetVideoMode(VideoDevice *Device, UINT8 Mode) {
  Int10Registers Regs;
  RequestVgaBios(Device, Regs, MakeAx(VgaBiosSetVideoMode, Mode), 0);
}

UINT8 VgaGetVideoMode(VideoDevice *Device) {
  Int10Registers Regs;
  RequestVgaBios(Device, Regs, MakeAx(VgaBiosGetVideoMode, 0), 0);
  return Regs.H.AL;
}

bool VideoBiosAnswers(VideoDevice *Device) {
  Int10Registers Regs;
  RequestVgaBios(Device, Regs, MakeAx(VgaBiosGetVideoMode, 0), 0);
  return Regs.X.AX != MakeAx(VgaBiosGetVideoMode, 0);
}

void VgaLoadRomFont(VideoDevice *Device, VgaFontLoad Font) {
  Int10Registers Regs;
  RequestVgaBios(Device, Regs, MakeAx(VgaBiosCharacterGenerator, Font), VgaFontBlock0);
}

UINTN VgaReportedRows(VideoDevice *Device) {
  Int10Registers Regs;
  RequestVgaBios(Device, Regs, MakeAx(VgaBiosCharacterGenerator, VgaGetFontInformation),
                 VgaFontOfVector1F);
  return Regs.H.DL + 1u;
}
