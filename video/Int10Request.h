// INT 10h requests to the adapter's video BIOS, made through the compatibility layer's
// Int86, with the rules every request follows: the register record is cleared before
// the request's registers are set, a buffer below 1 MiB goes in ES:DI, the BOOLEAN of
// Int86 is not examined and the BIOS's answer is read from the registers.
#pragma once
#include "VideoDevice.h"

// A buffer below 1 MiB goes to the BIOS in ES:DI, designating the address exactly.
inline void SetRealModeBuffer(Int10Registers &Regs, EFI_PHYSICAL_ADDRESS Address) {
  UINT32 A = static_cast<UINT32>(Address);
  Regs.X.ES = static_cast<UINT16>((A >> 4) & 0xF000);
  Regs.X.DI = static_cast<UINT16>(A & 0xFFFF);
}

inline EFI_PHYSICAL_ADDRESS AddressOf(const VOID *Pointer) {
  return reinterpret_cast<EFI_PHYSICAL_ADDRESS>(Pointer);
}

// Makes the request; the BOOLEAN of Int86 is not examined, the BIOS's answer is read
// from the registers.
inline void CallVideoBios(VideoDevice *Device, Int10Registers &Regs) {
  (void)Device->LegacyBios->Int86(Device->LegacyBios, VideoBiosInterrupt, &Regs);
}

// AH and AL of a request as one AX.
constexpr UINT16 MakeAx(UINT8 Ah, UINT8 Al) { return static_cast<UINT16>((Ah << 8) | Al); }

// The start of every request: Regs cleared, then AX and BX set.
void StartRequest(Int10Registers &Regs, UINT16 Ax, UINT16 Bx);

// A request of the VGA BIOS that takes AX and BX and answers in AL, made with a register
// set of its own; returns AL.
UINT8 RequestVgaBios(VideoDevice *Device, UINT16 Ax, UINT16 Bx);

// A VBE request that answers in Block, part of the page below 1 MiB: the block is
// cleared, passed in ES:DI, and TRUE returned when the BIOS reports success in AX.
bool CallVbe(VideoDevice *Device, Int10Registers &Regs, VOID *Block, UINTN Size);
