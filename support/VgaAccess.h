// The VGA's registers and memory reached through the controller's PCI I/O, with one
// rule for firmware that refuses: shared by the planar Blt, the CRT controller and the
// text output.
//
// Every access goes through PCI I/O first. Some firmware refuses pass-through accesses
// to what its root bridge does not forward (the legacy VGA ports, the legacy VGA
// window), and a refused access would leave a register as another agent left it or the
// screen as it was while the caller reports success. With the pass-through BAR the
// offset is the port number or the physical address itself, so the same access is then
// made on the hardware directly (PortIo, VgaMemory), which always takes it: but only
// where the direct way is meant to reach, a port (up to 0xFFFF) or memory wholly inside
// the legacy VGA range (0xA0000 up to 0xC0000). An access that PCI I/O refused anywhere
// else is not made. Through any other BAR the offset means nothing outside PCI I/O:
// there is no second way either. Either way the caller learns that the access did not
// land (FALSE).
//
// Directly, a port write is the same single write; memory is reached one byte at a time
// (VgaMemory.h), in address order unless an overlapping copy needs the reverse. No
// access is merged or left out: on the VGA a read or a write has side effects (the
// latches, the write modes).
//
// The exception, by design: the planar Blt's pixel path (PlanarBlt.cpp: its fills, its
// row writes and the loads of its shadow) reads and writes the bit planes at 0xA0000
// straight through VgaMemory.h, never through PCI I/O. Each of its bytes is a read that
// loads the latches and a write that goes through the write mode the graphics
// controller holds, thousands of them per Blt: a firmware call for each would cost far
// more than the byte, and the planar mode needs the legacy range decoded to the adapter
// for plain processor access in any case (firmware such as OVMF refuses PCI I/O there).
// Only its screen-to-screen copy, one call per row, takes PCI I/O first (VgaCopyMemory).
#pragma once
#include "Protocol/PciIo.h"
#include "Vga.h"

// An index/data register pair whose two ports are each named by a BAR and an offset.
struct VgaIndexedPorts {
  UINT8 IndexBar;
  UINT64 IndexPort;
  UINT8 DataBar;
  UINT64 DataPort;
};

// The index to the index port, then the value to the data port, one byte each. The data
// port writes whichever register the index port selects: when the index did not land
// the value is not sent at all.
bool VgaWriteIndexedRegister(EFI_PCI_IO_PROTOCOL *PciIo, const VgaIndexedPorts &Ports, UINT8 Index,
                             UINT8 Value);

// The index and its value in one 16-bit write through the pass-through BAR: the index
// reaches IndexPort and the value the data port after it. Always lands.
void VgaWriteIndexedRegister16(EFI_PCI_IO_PROTOCOL *PciIo, UINT16 IndexPort, UINT8 Index,
                               UINT8 Value);

// The value of register Index of the block at IndexPort (its data port the one after):
// the index written, then the data port read, one byte each. Through the pass-through
// BAR, so both always land; an adapter that does not decode the ports reads as 0xFF, as
// an unclaimed port does on the bus.
UINT8 VgaReadIndexedRegister(EFI_PCI_IO_PROTOCOL *PciIo, UINT16 IndexPort, UINT8 Index);

// The three register blocks the drivers program, side by side. The graphics controller
// (0x3CE/0x3CF) and the sequencer (0x3C4/0x3C5) at their fixed ports, each register in
// one 16-bit write; the CRT controller through the index/data pair the mini port names,
// which reports whether both writes landed.
inline void VgaWriteGraphics(EFI_PCI_IO_PROTOCOL *PciIo, VgaGraphicsRegister Index, UINT8 Value) {
  VgaWriteIndexedRegister16(PciIo, VgaGraphicsIndexPort, Index, Value);
}
inline UINT8 VgaReadGraphics(EFI_PCI_IO_PROTOCOL *PciIo, VgaGraphicsRegister Index) {
  return VgaReadIndexedRegister(PciIo, VgaGraphicsIndexPort, Index);
}
inline void VgaWriteSequencer(EFI_PCI_IO_PROTOCOL *PciIo, VgaSequencerRegister Index,
                              UINT8 Value) {
  VgaWriteIndexedRegister16(PciIo, VgaSequencerIndexPort, Index, Value);
}
inline bool VgaWriteCrtc(EFI_PCI_IO_PROTOCOL *PciIo, const VgaIndexedPorts &Crtc, UINT8 Index,
                         UINT8 Value) {
  return VgaWriteIndexedRegister(PciIo, Crtc, Index, Value);
}

// One 16-bit value at Address (low byte first when written directly).
bool VgaWriteMemory16(EFI_PCI_IO_PROTOCOL *PciIo, UINT8 Bar, UINT64 Address, UINT16 Value);

// Count 32-bit units of Value from Address on.
bool VgaFillMemory32(EFI_PCI_IO_PROTOCOL *PciIo, UINT8 Bar, UINT64 Address, UINT32 Value,
                     UINTN Count);

// Count units of Width (EfiPciIoWidthUint8 to Uint64) from Source to Destination inside
// the same BAR, right for overlapping ranges. Directly, each byte is read at the source
// and written at the destination, in the order that keeps an overlap right; in the
// planar write mode 1 the byte written is ignored and the latches that the read filled
// are stored: the copy of all four planes that the adapter makes itself.
bool VgaCopyMemory(EFI_PCI_IO_PROTOCOL *PciIo, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 Bar,
                   UINT64 Destination, UINT64 Source, UINTN Count);
