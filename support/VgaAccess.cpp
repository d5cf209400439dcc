// The VGA access rule: each access through PCI I/O, made directly when PCI I/O refuses one
// through the pass-through BAR.
#include "VgaAccess.h"

#include "Support.h"
#include "Vga.h"
#include "VgaMemory.h"

namespace {

constexpr UINT64 LastPort = 0xFFFF;

// The rule of the header: TRUE when PCI I/O took the access (Status) or, where it
// refused, Bar is the pass-through BAR and the offset names what the direct way reaches
// (Reachable), once Direct has made it on the hardware.
template <typename DirectAccess>
bool ThroughPciIoOrDirectly(EFI_STATUS Status, UINT8 Bar, bool Reachable, DirectAccess Direct) {
  if (!EFI_ERROR(Status)) return true;
  if (Bar != EFI_PCI_IO_PASS_THROUGH_BAR || !Reachable) return false;
  Direct();
  return true;
}

// Whether Count units of UnitBytes from Address on lie wholly inside the legacy VGA
// memory range, the only memory the direct way may write.
bool InVgaMemory(UINT64 Address, UINTN Count, UINTN UnitBytes) {
  return Address >= VgaGraphicsWindow && Address <= VgaLegacyMemoryEnd &&
         Count <= (VgaLegacyMemoryEnd - Address) / UnitBytes;
}

bool WritePort8(EFI_PCI_IO_PROTOCOL *PciIo, UINT8 Bar, UINT64 Port, UINT8 Value) {
  // An offset past the last port names no port to reach directly.
  return ThroughPciIoOrDirectly(PciIo->Io.Write(PciIo, EfiPciIoWidthUint8, Bar, Port, 1, &Value),
                                Bar, Port <= LastPort,
                                [=] { (void)PortWrite8(static_cast<UINT16>(Port), Value); });
}

UINT8 ReadPort8(EFI_PCI_IO_PROTOCOL *PciIo, UINT16 Port) {
  UINT8 Value = 0;
  (void)ThroughPciIoOrDirectly(
      PciIo->Io.Read(PciIo, EfiPciIoWidthUint8, EFI_PCI_IO_PASS_THROUGH_BAR, Port, 1, &Value),
      EFI_PCI_IO_PASS_THROUGH_BAR, true, [&] { Value = PortRead8(Port); });
  return Value;
}

void WriteMemoryBytes(EFI_PHYSICAL_ADDRESS Address, UINT64 Value, UINTN Bytes) {
  for (UINTN Byte = 0; Byte < Bytes; ++Byte)
    VgaMemoryWrite8(Address + Byte, static_cast<UINT8>(Value >> (8 * Byte)));
}

}  // namespace

bool VgaWriteIndexedRegister(EFI_PCI_IO_PROTOCOL *PciIo, const VgaIndexedPorts &Ports, UINT8 Index,
                             UINT8 Value) {
  return WritePort8(PciIo, Ports.IndexBar, Ports.IndexPort, Index) &&
         WritePort8(PciIo, Ports.DataBar, Ports.DataPort, Value);
}

UINT8 VgaReadIndexedRegister(EFI_PCI_IO_PROTOCOL *PciIo, UINT16 IndexPort, UINT8 Index) {
  (void)WritePort8(PciIo, EFI_PCI_IO_PASS_THROUGH_BAR, IndexPort, Index);
  return ReadPort8(PciIo, static_cast<UINT16>(IndexPort + 1));
}

void VgaWriteIndexedRegister16(EFI_PCI_IO_PROTOCOL *PciIo, UINT16 IndexPort, UINT8 Index,
                               UINT8 Value) {
  UINT16 IndexAndValue = static_cast<UINT16>(Index | (Value << 8));
  (void)ThroughPciIoOrDirectly(
      PciIo->Io.Write(PciIo, EfiPciIoWidthUint16, EFI_PCI_IO_PASS_THROUGH_BAR, IndexPort, 1,
                      &IndexAndValue),
      EFI_PCI_IO_PASS_THROUGH_BAR, true, [=] { (void)PortWrite16(IndexPort, IndexAndValue); });
}

bool VgaWriteMemory16(EFI_PCI_IO_PROTOCOL *PciIo, UINT8 Bar, UINT64 Address, UINT16 Value) {
  return ThroughPciIoOrDirectly(
      PciIo->Mem.Write(PciIo, EfiPciIoWidthUint16, Bar, Address, 1, &Value), Bar,
      InVgaMemory(Address, 1, sizeof(Value)),
      [=] { WriteMemoryBytes(Address, Value, sizeof(Value)); });
}

bool VgaFillMemory32(EFI_PCI_IO_PROTOCOL *PciIo, UINT8 Bar, UINT64 Address, UINT32 Value,
                     UINTN Count) {
  return ThroughPciIoOrDirectly(
      PciIo->Mem.Write(PciIo, EfiPciIoWidthFillUint32, Bar, Address, Count, &Value), Bar,
      InVgaMemory(Address, Count, sizeof(Value)), [=] {
        for (UINTN Unit = 0; Unit < Count; ++Unit)
          WriteMemoryBytes(Address + Unit * sizeof(Value), Value, sizeof(Value));
      });
}

bool VgaCopyMemory(EFI_PCI_IO_PROTOCOL *PciIo, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 Bar,
                   UINT64 Destination, UINT64 Source, UINTN Count) {
  const UINTN UnitBytes = UINTN{1} << Width;
  const bool Reachable =
      InVgaMemory(Destination, Count, UnitBytes) && InVgaMemory(Source, Count, UnitBytes);
  return ThroughPciIoOrDirectly(
      PciIo->CopyMem(PciIo, Width, Bar, Destination, Bar, Source, Count), Bar, Reachable, [=] {
        const UINTN Bytes = Count * UnitBytes;
        // Backward when the destination lies above the source, so that every byte is
        // read before the copy writes over it.
        const bool Backward = Destination > Source;
        for (UINTN Step = 0; Step < Bytes; ++Step) {
          const UINTN Offset = Backward ? Bytes - 1 - Step : Step;
          VgaMemoryWrite8(Destination + Offset, VgaMemoryRead8(Source + Offset));
        }
      });
}
