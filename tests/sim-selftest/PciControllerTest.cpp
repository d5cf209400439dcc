// The PCI controller model answers as a PCI bus driver's PCI I/O does.
#include <gtest/gtest.h>

#include <cstring>

#include "PciController.h"
#include "Platform.h"

namespace {

using sim::PciIoFunction;

class PciControllerTest : public sim::PlatformTest {
 protected:
  void SetUp() override {
    Pci.SetClassCode(0x03, 0x00, 0x00);
    Handle = Pci.Install(Sim);
    Io = Pci.Protocol();
  }
  sim::PciController Pci{2, 1};
  EFI_HANDLE Handle = nullptr;
  EFI_PCI_IO_PROTOCOL *Io = nullptr;
};

TEST_F(PciControllerTest, HandleCarriesPathAndPciIo) {
  const std::vector<UINT8> Path = {0x02, 0x01, 0x0C, 0x00, 0xD0, 0x41, 0x03, 0x0A, 0, 0, 0, 0,
                                   0x01, 0x01, 0x06, 0x00, 0x01, 0x02, 0x7F, 0xFF, 0x04, 0x00};
  EXPECT_EQ(Pci.DevicePathBytes(), Path);
  EXPECT_EQ(Sim.Handles().Interface(Handle, gEfiDevicePathProtocolGuid), Pci.DevicePath());
  EXPECT_EQ(Sim.Handles().Interface(Handle, gEfiPciIoProtocolGuid), Io);
  UINTN Segment = 9, Bus = 9, Device = 9, Function = 9;
  EXPECT_EQ(Io->GetLocation(Io, &Segment, &Bus, &Device, &Function), EFI_SUCCESS);
  EXPECT_EQ(Device, 2u);
  EXPECT_EQ(Function, 1u);
}

TEST_F(PciControllerTest, ConfigurationReadsAreBoundedAndAligned) {
  struct {
    const char *Name;
    EFI_PCI_IO_PROTOCOL_WIDTH Width;
    UINT32 Offset;
    UINTN Count;
    EFI_STATUS Expected;
  } Cases[] = {
      {"header as dwords", EfiPciIoWidthUint32, 0, 16, EFI_SUCCESS},
      {"whole space as bytes", EfiPciIoWidthUint8, 0, 256, EFI_SUCCESS},
      {"last dword", EfiPciIoWidthUint32, 252, 1, EFI_SUCCESS},
      {"one byte past the end", EfiPciIoWidthUint8, 0, 257, EFI_UNSUPPORTED},
      {"dword past the end", EfiPciIoWidthUint32, 256, 1, EFI_UNSUPPORTED},
      {"misaligned word", EfiPciIoWidthUint16, 1, 1, EFI_UNSUPPORTED},
      {"fifo on the last byte", EfiPciIoWidthFifoUint8, 255, 4, EFI_SUCCESS},
      {"no such width", EfiPciIoWidthMaximum, 0, 1, EFI_INVALID_PARAMETER},
  };
  for (const auto &Case : Cases) {
    UINT8 Buffer[512] = {};
    EXPECT_EQ(Io->Pci.Read(Io, Case.Width, Case.Offset, Case.Count, Buffer), Case.Expected) << Case.Name;
  }
  EXPECT_EQ(Io->Pci.Read(Io, EfiPciIoWidthUint32, 0, 1, nullptr), EFI_INVALID_PARAMETER);

  UINT32 Header[16] = {};
  ASSERT_EQ(Io->Pci.Read(Io, EfiPciIoWidthUint32, 0, 16, Header), EFI_SUCCESS);
  EXPECT_EQ(Header[2] >> 8, 0x030000u) << "class code in bytes 0x09-0x0B";
  auto Last = Pci.Calls().back();
  EXPECT_EQ(Last.Function, PciIoFunction::PciRead);
  EXPECT_EQ(Last.Count, 16u);
  EXPECT_EQ(Last.Data.size(), 64u);
}

TEST_F(PciControllerTest, ConfigurationWritesLeaveIdsAndClassCode) {
  UINT8 Ones[16];
  std::memset(Ones, 0xFF, sizeof(Ones));
  ASSERT_EQ(Io->Pci.Write(Io, EfiPciIoWidthUint8, 0, 16, Ones), EFI_SUCCESS);
  EXPECT_EQ(Pci.Config[0x0B], 0x03);
  EXPECT_EQ(Pci.Config[0x00], 0x34);
  EXPECT_EQ(Pci.Config[0x0C], 0xFF);
}

TEST_F(PciControllerTest, AttributesEnableOnlySupportedBitsAndReadBack) {
  Pci.SupportedAttributes = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY |
                            EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY | EFI_PCI_IO_ATTRIBUTE_VGA_IO;
  UINT64 Result = 0;
  ASSERT_EQ(Io->Attributes(Io, EfiPciIoAttributeOperationSupported, 0, &Result), EFI_SUCCESS);
  EXPECT_EQ(Result, 0x318u);
  EXPECT_EQ(Io->Attributes(Io, EfiPciIoAttributeOperationEnable, 0x718, nullptr), EFI_UNSUPPORTED)
      << "bus master is not supported";
  EXPECT_EQ(Pci.EnabledAttributes, 0u) << "a refused enable changes nothing";
  EXPECT_EQ(Io->Attributes(Io, EfiPciIoAttributeOperationEnable, 0x318, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Pci.CommandRegister() & 0x7, 0x3) << "I/O and memory decoding on";
  ASSERT_EQ(Io->Attributes(Io, EfiPciIoAttributeOperationGet, 0, &Result), EFI_SUCCESS);
  EXPECT_EQ(Result, 0x318u);
  EXPECT_EQ(Io->Attributes(Io, EfiPciIoAttributeOperationDisable, 0x418, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(Io->Attributes(Io, EfiPciIoAttributeOperationDisable, 0x118, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Pci.EnabledAttributes, 0x200u);
  EXPECT_EQ(Io->Attributes(Io, EfiPciIoAttributeOperationSet, 0x010, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Pci.EnabledAttributes, 0x010u);
  EXPECT_EQ(Pci.CommandRegister() & 0x7, 0x0);
  EXPECT_EQ(Io->Attributes(Io, EfiPciIoAttributeOperationGet, 0, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Io->Attributes(Io, EfiPciIoAttributeOperationMaximum, 0, &Result), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Pci.AttributeCalls().size(), 9u) << "every call recorded, refused ones too";
}

TEST_F(PciControllerTest, ABusDriverThatDropsUnsupportedBitsSucceedsWithTheRest) {
  // What QEMU's display adapters offer: VGA memory and 16-bit VGA I/O, no plain VGA I/O.
  Pci.SupportedAttributes = 0x4E708;
  Pci.DropUnsupportedAttributes = true;
  EXPECT_EQ(Io->Attributes(Io, EfiPciIoAttributeOperationEnable, 0x718, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Pci.EnabledAttributes, 0x708u);
  EXPECT_EQ(Io->Attributes(Io, EfiPciIoAttributeOperationDisable, 0x18, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Pci.EnabledAttributes, 0x700u);
  EXPECT_EQ(Io->Attributes(Io, EfiPciIoAttributeOperationSet, 0x40318, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Pci.EnabledAttributes, 0x40308u);
  UINT64 Result = 0;
  ASSERT_EQ(Io->Attributes(Io, EfiPciIoAttributeOperationGet, 0, &Result), EFI_SUCCESS);
  EXPECT_EQ(Result, 0x40308u);
}

TEST_F(PciControllerTest, InjectedFailuresChangeNothing) {
  Pci.FailAttributeOperation(EfiPciIoAttributeOperationEnable, 2, EFI_DEVICE_ERROR);
  Pci.FailCall(PciIoFunction::PciRead, 1, EFI_TIMEOUT);
  EXPECT_EQ(Io->Attributes(Io, EfiPciIoAttributeOperationEnable, 0x10, nullptr), EFI_SUCCESS);
  EXPECT_EQ(Io->Attributes(Io, EfiPciIoAttributeOperationEnable, 0x08, nullptr), EFI_DEVICE_ERROR);
  EXPECT_EQ(Pci.EnabledAttributes, 0x10u);
  UINT32 Dword = 0x12345678;
  EXPECT_EQ(Io->Pci.Read(Io, EfiPciIoWidthUint32, 0, 1, &Dword), EFI_TIMEOUT);
  EXPECT_EQ(Dword, 0x12345678u);
  EXPECT_EQ(Io->Pci.Read(Io, EfiPciIoWidthUint32, 0, 1, &Dword), EFI_SUCCESS);
  EXPECT_EQ(Pci.Calls().back().Status, EFI_SUCCESS);
  EXPECT_EQ(Pci.Calls()[Pci.Calls().size() - 2].Status, EFI_TIMEOUT);
}

TEST_F(PciControllerTest, PassThroughReachesTheBusesWithEveryWidthKind) {
  std::vector<std::pair<UINT64, UINT64>> Written;  // address, value per bus access
  Sim.Memory().Claim(
      0xB8000, 0x100, [](EFI_PHYSICAL_ADDRESS A, UINT8) -> UINT64 { return A & 0xFF; },
      [&](EFI_PHYSICAL_ADDRESS A, UINT8, UINT64 V) { Written.emplace_back(A, V); });

  UINT16 Cells[3] = {0x0741, 0x0742, 0x0743};
  ASSERT_EQ(Io->Mem.Write(Io, EfiPciIoWidthUint16, 0xFF, 0xB8000, 3, Cells), EFI_SUCCESS);
  UINT32 Fill = 0x07200720;
  ASSERT_EQ(Io->Mem.Write(Io, EfiPciIoWidthFillUint32, 0xFF, 0xB8010, 2, &Fill), EFI_SUCCESS);
  UINT8 Fifo[2] = {0xAA, 0xBB};
  ASSERT_EQ(Io->Mem.Write(Io, EfiPciIoWidthFifoUint8, 0xFF, 0xB8020, 2, Fifo), EFI_SUCCESS);
  const std::vector<std::pair<UINT64, UINT64>> Expected = {
      {0xB8000, 0x0741}, {0xB8002, 0x0742},     {0xB8004, 0x0743}, {0xB8010, 0x07200720},
      {0xB8014, 0x07200720}, {0xB8020, 0xAA}, {0xB8020, 0xBB}};
  EXPECT_EQ(Written, Expected);

  UINT8 Bytes[2] = {};
  ASSERT_EQ(Io->Mem.Read(Io, EfiPciIoWidthUint8, 0xFF, 0xB8011, 2, Bytes), EFI_SUCCESS);
  EXPECT_EQ(Bytes[0], 0x11);
  EXPECT_EQ(Bytes[1], 0x12);

  UINT8 Index = 0x0E;
  ASSERT_EQ(Io->Io.Write(Io, EfiPciIoWidthUint8, 0xFF, 0x3D4, 1, &Index), EFI_SUCCESS);
  EXPECT_EQ(Sim.Ports().Trace().back(), sim::Out(0x3D4, 1, 0x0E));
  UINT64 Wide = 0;
  EXPECT_EQ(Io->Io.Read(Io, EfiPciIoWidthUint64, 0xFF, 0x3D4, 1, &Wide), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Io->Io.Read(Io, EfiPciIoWidthUint16, 0xFF, 0xFFFF, 1, &Wide), EFI_UNSUPPORTED);
  EXPECT_EQ(Io->Mem.Read(Io, EfiPciIoWidthUint8, 3, 0, 1, &Wide), EFI_UNSUPPORTED) << "no BAR 3";
  EXPECT_EQ(Pci.CallsOf(PciIoFunction::MemWrite)[1].Data, (std::vector<UINT8>{0x20, 0x07, 0x20, 0x07}));
}

TEST_F(PciControllerTest, DeclaredBarsAreBoundedAndRelative) {
  Pci.SetBar(0, /*IsIo=*/false, 0xE0000000, 0x1000);
  std::vector<UINT64> Addresses;
  Sim.Memory().Claim(
      0xE0000000, 0x1000, [](EFI_PHYSICAL_ADDRESS, UINT8) -> UINT64 { return 0; },
      [&](EFI_PHYSICAL_ADDRESS A, UINT8, UINT64) { Addresses.push_back(A); });
  UINT32 Value = 1;
  EXPECT_EQ(Io->Mem.Write(Io, EfiPciIoWidthUint32, 0, 0xFFC, 1, &Value), EFI_SUCCESS);
  EXPECT_EQ(Io->Mem.Write(Io, EfiPciIoWidthUint32, 0, 0xFFE, 1, &Value), EFI_UNSUPPORTED);
  EXPECT_EQ(Io->Io.Write(Io, EfiPciIoWidthUint32, 0, 0, 1, &Value), EFI_UNSUPPORTED) << "a memory BAR";
  EXPECT_EQ(Addresses, std::vector<UINT64>{0xE0000FFC});
}

TEST_F(PciControllerTest, CopyMemIsOverlapSafeInElementUnits) {
  std::vector<UINT8> Window(0x40);
  for (size_t I = 0; I < Window.size(); ++I) Window[I] = static_cast<UINT8>(I);
  auto Read = [&](EFI_PHYSICAL_ADDRESS A, UINT8 W) -> UINT64 {
    UINT64 V = 0;
    std::memcpy(&V, &Window[A - 0xB8000], W);
    return V;
  };
  auto Write = [&](EFI_PHYSICAL_ADDRESS A, UINT8 W, UINT64 V) { std::memcpy(&Window[A - 0xB8000], &V, W); };
  Sim.Memory().Claim(0xB8000, Window.size(), Read, Write);

  // Up by one word, overlapping: a forward copy would smear the first word.
  ASSERT_EQ(Io->CopyMem(Io, EfiPciIoWidthUint16, 0xFF, 0xB8002, 0xFF, 0xB8000, 4), EFI_SUCCESS);
  EXPECT_EQ((std::vector<UINT8>(Window.begin(), Window.begin() + 10)),
            (std::vector<UINT8>{0, 1, 0, 1, 2, 3, 4, 5, 6, 7}));
  // Down by one dword, overlapping.
  ASSERT_EQ(Io->CopyMem(Io, EfiPciIoWidthUint32, 0xFF, 0xB8020, 0xFF, 0xB8024, 2), EFI_SUCCESS);
  EXPECT_EQ((std::vector<UINT8>(Window.begin() + 0x20, Window.begin() + 0x28)),
            (std::vector<UINT8>{0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x2B}));
  EXPECT_EQ(Io->CopyMem(Io, EfiPciIoWidthFillUint32, 0xFF, 0xB8000, 0xFF, 0xB8004, 1), EFI_INVALID_PARAMETER);
  auto Copies = Pci.CallsOf(PciIoFunction::CopyMem);
  ASSERT_EQ(Copies.size(), 3u);
  EXPECT_EQ(Copies[0].SourceOffset, 0xB8000u);
  EXPECT_EQ(Copies[0].Offset, 0xB8002u);
}

TEST_F(PciControllerTest, UnmodelledFunctionsAreRecordedAndRefused) {
  EXPECT_EQ(Io->Map(Io, EfiPciIoOperationBusMasterRead, nullptr, nullptr, nullptr, nullptr), EFI_UNSUPPORTED);
  EXPECT_EQ(Io->Flush(Io), EFI_SUCCESS);
  ASSERT_EQ(Pci.Calls().size(), 2u);
  EXPECT_STREQ(sim::PciIoFunctionName(Pci.Calls()[0].Function), "Map");
}

}  // namespace
