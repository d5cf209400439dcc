// A platform with a compatibility layer whose adapter BIOS implements VBE, and a fresh
// VideoDevice record as the video driver hands it to its table builders (zero-filled,
// flags of a new record, PCI I/O absent: these parts never use it). The record is torn
// down with FreeVideoDevice at the end, so the platform's leak check sees exactly what a
// builder or SetMode left referenced.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "EdidBuilder.h"
#include "LegacyBios.h"
#include "LowMemory.h"
#include "Platform.h"
#include "VbeBios.h"
#include "VideoDevice.h"

namespace vbe_test {

class VbeRig : public sim::PlatformTest {
 protected:
  void SetUp() override {
    gServiceGlobals = {};
    InitializeServiceGlobals(Sim.CreateImageHandle(), Sim.SystemTable());
    ReadProcessorFeatures();
    Device = NewDevice();
  }

  void TearDown() override {
    FreeVideoDevice(Device);
    sim::PlatformTest::TearDown();
  }

  VideoDevice *NewDevice() {
    VOID *Record = nullptr;
    EXPECT_EQ(Sim.Boot().AllocatePool(EfiBootServicesData, sizeof(VideoDevice), &Record), EFI_SUCCESS);
    std::memset(Record, 0, sizeof(VideoDevice));
    auto *D = static_cast<VideoDevice *>(Record);
    D->Signature = VideoDeviceSignature;
    D->ModeNotSet = TRUE;
    D->GraphicsReady = TRUE;
    D->LegacyBios = Bios.Protocol();
    return D;
  }

  EFI_GRAPHICS_OUTPUT_PROTOCOL *Gop() { return &Device->GraphicsOutput; }

  // The INT 10h requests the driver made, in order.
  std::vector<UINT16> AxSequence() const { return Bios.AxSequence(0x10); }
  const std::vector<sim::LegacyBios::Int86Call> &Int86Calls() const { return Bios.Int86Calls(); }
  EFI_PHYSICAL_ADDRESS LowMemory() const { return Device->LowMemory; }

  // Size of a live pool buffer, 0 when the pointer is not live pool.
  UINTN PoolSize(const void *Buffer) {
    const sim::PoolAllocation *A = Sim.Boot().FindPool(Buffer);
    return A == nullptr ? 0 : A->Size;
  }

  // The records a table builder hands to SetMode, arranged by hand: the page below
  // 1 MiB, the table, and the Mode and Info records with MaxMode set and no current mode.
  void BuildTable(const std::vector<VideoModeEntry> &Entries) {
    EFI_PHYSICAL_ADDRESS Low = 0xFFFFF;
    ASSERT_EQ(Sim.Boot().AllocatePages(AllocateMaxAddress, EfiBootServicesData, 1, &Low), EFI_SUCCESS);
    Device->LowMemory = Low;
    Device->LowPageCount = 1;
    Device->VbeCrtcInfo = reinterpret_cast<VOID *>(Low + 0x300);
    Device->VbeEdid = Device->VbeCrtcInfo;
    VOID *P = nullptr;
    ASSERT_EQ(Sim.Boot().AllocatePool(EfiBootServicesData, Entries.size() * sizeof(VideoModeEntry), &P), EFI_SUCCESS);
    std::memcpy(P, Entries.data(), Entries.size() * sizeof(VideoModeEntry));
    Device->ModeTable = static_cast<VideoModeEntry *>(P);
    ASSERT_EQ(Sim.Boot().AllocatePool(EfiBootServicesData, sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE), &P), EFI_SUCCESS);
    std::memset(P, 0, sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE));
    Gop()->Mode = static_cast<EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *>(P);
    ASSERT_EQ(Sim.Boot().AllocatePool(EfiBootServicesData, InfoSize, &P), EFI_SUCCESS);
    std::memset(P, 0, InfoSize);
    Gop()->Mode->Info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(P);
    Gop()->Mode->MaxMode = static_cast<UINT32>(Entries.size());
    Gop()->Mode->Mode = ModeNumberNone;
    Gop()->QueryMode = GraphicsQueryMode;
    Gop()->SetMode = GraphicsSetMode;
    Gop()->Blt = LinearBlt;
  }

  static constexpr UINT32 InfoSize = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);

  sim::LegacyBios Bios;
  sim::VbeBios Vbe{Bios.Video()};
  VideoDevice *Device = nullptr;
};

inline UINT8 FieldMaskOf(UINT8 Size) { return Size >= 8 ? 0xFF : static_cast<UINT8>((1u << Size) - 1); }

// A table entry for a mode of the model, as discovery would describe it.
inline VideoModeEntry LinearEntry(const sim::VbeModeSpec &Spec, UINT64 FrameBuffer,
                                  const sim::VbeColourLayout &L = sim::VbeLayoutXRGB8888,
                                  EFI_GRAPHICS_PIXEL_FORMAT Format = PixelBlueGreenRedReserved8BitPerColor) {
  VideoModeEntry E{};
  E.VbeModeNumber = Spec.Number;
  E.BytesPerScanLine = Spec.LinearScanLine();
  E.FrameBufferBase = FrameBuffer;
  E.FrameBufferSize = 0x1000000;
  E.HorizontalResolution = Spec.XResolution;
  E.VerticalResolution = Spec.YResolution;
  E.RefreshRate = 60;
  E.BitsPerPixel = Spec.BitsPerPixel;
  E.RedPosition = L.Red.FieldPosition;
  E.RedMask = FieldMaskOf(L.Red.MaskSize);
  E.GreenPosition = L.Green.FieldPosition;
  E.GreenMask = FieldMaskOf(L.Green.MaskSize);
  E.BluePosition = L.Blue.FieldPosition;
  E.BlueMask = FieldMaskOf(L.Blue.MaskSize);
  E.ReservedPosition = L.Reserved.FieldPosition;
  E.ReservedMask = FieldMaskOf(L.Reserved.MaskSize);
  E.PixelFormat = Format;
  // A field placed at bit 32 or above has no bits in the 32-bit mask.
  auto At = [](UINT8 Mask, UINT8 Position) { return Position < 32 ? static_cast<UINT32>(Mask) << Position : 0u; };
  E.PixelBitMask = {At(E.RedMask, E.RedPosition), At(E.GreenMask, E.GreenPosition), At(E.BlueMask, E.BluePosition),
                    At(E.ReservedMask, E.ReservedPosition)};
  return E;
}

inline std::string Hex(UINT64 V) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(V));
  return Text;
}

}  // namespace vbe_test
