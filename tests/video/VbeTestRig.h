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

  sim::LegacyBios Bios;
  sim::VbeBios Vbe{Bios.Video()};
  VideoDevice *Device = nullptr;
};

inline std::string Hex(UINT64 V) {
  char Text[32];
  std::snprintf(Text, sizeof(Text), "0x%llX", static_cast<unsigned long long>(V));
  return Text;
}

}  // namespace vbe_test
