// The record's teardown: FreeVideoDevice and the releases it is made of, each releasing
// only what is present and clearing its reference.
#include "VideoDevice.h"

void ReleaseModeTable(VideoDevice *Device) {
  ReleasePool(Device->ModeTable);
  if (Device->GraphicsOutput.Mode != nullptr) ReleasePool(Device->GraphicsOutput.Mode->Info);
  ReleasePool(Device->GraphicsOutput.Mode);
}

void ReleaseLowMemory(VideoDevice *Device) {
  if (Device->LowMemory == 0) return;
  BootServices()->FreePages(Device->LowMemory, Device->LowPageCount);
  Device->LowMemory = 0;
  // The blocks the BIOS answered in lay in that page.
  Device->VbeInfo = Device->VbeModeInfo = Device->VbeEdid = Device->VbeCrtcInfo = nullptr;
}

void ReleaseEdid(VideoDevice *Device) {
  ReleasePool(Device->EdidDiscovered.Edid);
  ReleasePool(Device->EdidActive.Edid);
  Device->EdidDiscovered.SizeOfEdid = Device->EdidActive.SizeOfEdid = 0;
}

void FreeVideoDevice(VideoDevice *Device) {
  if (Device == nullptr) return;
  ReleaseModeBuffers(Device);
  ReleaseModeTable(Device);
  ReleaseLowMemory(Device);
  ReleaseEdid(Device);
  ReleasePool(Device->ChildDevicePath);
  FreePoolIfAny(Device);
}

