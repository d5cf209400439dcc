#include "Int10Request.h"

void StartRequest(Int10Registers &Regs, UINT16 Ax, UINT16 Bx) {
  ZeroMem(&Regs, sizeof(Regs));
  Regs.X.AX = Ax;
  Regs.X.BX = Bx;
}

UINT8 RequestVgaBios(VideoDevice *Device, UINT16 Ax, UINT16 Bx) {
  Int10Registers Regs;
  StartRequest(Regs, Ax, Bx);
  CallVideoBios(Device, Regs);
  return Regs.H.AL;
}

bool CallVbe(VideoDevice *Device, Int10Registers &Regs, VOID *Block, UINTN Size) {
  ZeroMem(Block, Size);
  SetRealModeBuffer(Regs, AddressOf(Block));
  CallVideoBios(Device, Regs);
  return Regs.X.AX == VbeSuccess;
}
