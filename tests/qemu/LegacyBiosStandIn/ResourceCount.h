// What the firmware holds for the images under test (test-only): one image's live
// allocations, counted by routing the boot services' allocate and free calls through
// this file, and the firmware's handle count and boot-services code pages.
#pragma once
#include "Uefi/SystemTable.h"

// Allocations one image made through the boot services while counting was on and has
// not released. Allocations made before counting started are not known; releasing one
// of them changes nothing here.
struct LiveAllocations {
  UINTN PoolBuffers;
  UINTN PoolBytes;
  UINTN PageRuns;
  UINTN Pages;
  bool Overflowed;  // more live allocations than the counter has room for
};

// Routes AllocatePool, FreePool, AllocatePages and FreePages of the boot services table
// through the counter, which credits an allocation to Image when the call returns into
// the image's loaded range. False when Image has no loaded-image protocol.
bool StartCounting(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Image);
LiveAllocations CountedLive();
// Puts the firmware's own entries back; to be called before the tool returns.
void StopCounting();

UINTN CountHandles(EFI_BOOT_SERVICES *BootServices);
// Appends " live pool=<buffers>/<bytes> pages=<runs>/<pages>[ overflowed] handles=<n>" to
// the serial line being written, the words the soak tests read.
void LogLiveAndHandles(const LiveAllocations &Live, EFI_BOOT_SERVICES *BootServices);
// Pages of EfiBootServicesCode in the memory map: the loaded boot-service drivers.
UINTN BootServicesCodePages(EFI_BOOT_SERVICES *BootServices);
