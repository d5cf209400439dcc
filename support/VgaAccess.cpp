// The VGA access rule: each access through PCI I/O, made directly when PCI I/O refuses one
// through the pass-through BAR.
#include "VgaAccess.h"

#include "Support.h"
#include "VgaMemory.h"

namespace {

constexpr UINT64 LastPort = 0xFFFF;

// The rule of the header: TRUE when PCI I/O took the access (Status) or, where it
// refused and Bar is the pass-through BAR, once Direct has made it on the hardware.
template <typename DirectAccess>
bool ThroughPciIoOrDirectly(EFI_STATUS Status, UINT8 Bar, DirectAccess Direct) {
  if (!EFI_ERROR(Status)) return true;
  if (Bar != EFI_PCI_IO_PASS_THROUGH_BAR) return false;
  Direct();
  return true;
}

bool WritePort8(EFI_PCI_IO_PROTOCOL *PciIo, UINT8 Bar, UINT64 Port, UINT8 Value) {
  const EFI_STATUS Status = PciIo->Io.Write(PciIo, EfiPciIoWidthUint8, Bar, Port, 1, &Value);
  // An offset past the last port names no port to reach directly.
  if (Port > LastPort) return !EFI_ERROR(Status);
  return ThroughPciIoOrDirectly(Status, Bar,
                                [=] { (void)PortWrite8(static_cast<UINT16>(Port), Value); });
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

void VgaWriteIndexedRegister16(EFI_PCI_IO_PROTOCOL *PciIo, UINT16 IndexPort, UINT8 Index,
                               UINT8 Value) {
  UINT16 IndexAndValue = static_cast<UINT16>(Index | (Value << 8));
  (void)ThroughPciIoOrDirectly(
      PciIo->Io.Write(PciIo, EfiPciIoWidthUint16, EFI_PCI_IO_PASS_THROUGH_BAR, IndexPort, 1,
                      &IndexAndValue),
      EFI_PCI_IO_PASS_THROUGH_BAR, [=] { (void)PortWrite16(IndexPort, IndexAndValue); });
}

bool VgaWriteMemory16(EFI_PCI_IO_PROTOCOL *PciIo, UINT8 Bar, UINT64 Address, UINT16 Value) {
  return ThroughPciIoOrDirectly(
      PciIo->Mem.Write(PciIo, EfiPciIoWidthUint16, Bar, Address, 1, &Value), Bar,
      [=] { WriteMemoryBytes(Address, Value, sizeof(Value)); });
}

bool VgaFillMemory32(EFI_PCI_IO_PROTOCOL *PciIo, UINT8 Bar, UINT64 Address, UINT32 Value,
                     UINTN Count) {
  return ThroughPciIoOrDirectly(
      PciIo->Mem.Write(PciIo, EfiPciIoWidthFillUint32, Bar, Address, Count, &Value), Bar, [=] {
        for (UINTN Unit = 0; Unit < Count; ++Unit)
          WriteMemoryBytes(Address + Unit * sizeof(Value), Value, sizeof(Value));
      });
}

bool VgaCopyMemory(EFI_PCI_IO_PROTOCOL *PciIo, EFI_PCI_IO_PROTOCOL_WIDTH Width, UINT8 Bar,
                   UINT64 Destination, UINT64 Source, UINTN Count) {
  return ThroughPciIoOrDirectly(
      PciIo->CopyMem(PciIo, Width, Bar, Destination, Bar, Source, Count), Bar, [=] {
        const UINTN Bytes = Count << Width;
        // Backward when the destination lies above the source, so that every byte is
        // read before the copy writes over it.
        const bool Backward = Destination > Source;
        for (UINTN Step = 0; Step < Bytes; ++Step) {
          const UINTN Offset = Backward ? Bytes - 1 - Step : Step;
          VgaMemoryWrite8(Destination + Offset, VgaMemoryRead8(Source + Offset));
        }
      });
}
