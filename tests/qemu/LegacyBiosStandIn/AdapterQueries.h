// What the firmware's records say about the display adapter and LegacyVideo, for the
// shell tools of the video tests (test-only): the display controllers, LegacyVideo's
// driver bindings and image, and the OpenProtocolInformation queries that tell who
// holds the controller. Nothing here prints.
#pragma once
#include "Protocol/DriverBinding.h"
#include "Protocol/GraphicsOutput.h"
#include "Protocol/PciIo.h"
#include "Uefi/SystemTable.h"

// ---- display controllers --------------------------------------------------------------

// The display controllers (PCI base class 03), in the firmware's handle order.
struct DisplayControllers {
  static constexpr UINTN Max = 4;
  EFI_HANDLE Handles[Max];
  EFI_PCI_IO_PROTOCOL *PciIo[Max];
  UINTN Count;
};
void FindDisplayControllers(EFI_BOOT_SERVICES *BootServices, DisplayControllers *Found);

// The first display controller and, when PciIoOut is not null, its PCI I/O; null when
// there is none.
EFI_HANDLE FindDisplayController(EFI_BOOT_SERVICES *BootServices, EFI_PCI_IO_PROTOCOL **PciIoOut);

// ---- LegacyVideo ----------------------------------------------------------------------

// The handle that carries LegacyVideo's video driver binding, found by its component
// name; null when LegacyVideo is not loaded.
EFI_HANDLE FindVideoDriver(EFI_BOOT_SERVICES *BootServices);

// The image that carries LegacyVideo's video driver binding.
EFI_HANDLE LegacyVideoImage(EFI_BOOT_SERVICES *BootServices);

// LegacyVideo's copies: handles with a component name that gives its driver name.
UINTN LegacyVideoCopies(EFI_BOOT_SERVICES *BootServices);

// LegacyVideo's image and every driver binding it installed, the video binding first.
struct LegacyVideo {
  static constexpr UINTN MaxBindings = 4;
  EFI_HANDLE Image;
  EFI_HANDLE Bindings[MaxBindings];
  UINTN BindingCount;
};
bool FindLegacyVideo(EFI_BOOT_SERVICES *BootServices, LegacyVideo *Found);

// Whether Agent is LegacyVideo's image or one of its bindings.
bool IsLegacyVideoAgent(const LegacyVideo &Video, EFI_HANDLE Agent);

// ---- who holds the controller ---------------------------------------------------------

bool HasProtocol(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Handle, const EFI_GUID &Protocol);

// The protocol the firmware's console splitter installs on every console output it
// takes in: on the controller, it says the firmware's console draws through it.
inline constexpr EFI_GUID ConsoleOutDeviceGuid = {
    0xD3B36F2C, 0xD551, 0x11D4, {0x9A, 0x46, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};

// Whether Agent holds the controller's PCI I/O with one of the attribute bits, for the
// given controller handle (the controller itself, or a child).
bool OpensPciIo(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Controller, EFI_HANDLE Agent,
                EFI_HANDLE For, UINT32 Attributes);

// Driver is LegacyVideo's video binding: whether it opened the controller's PCI I/O by
// driver.
bool ManagedByLegacyVideo(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Controller, EFI_HANDLE Driver);

// A graphics child counts as LegacyVideo's only when LegacyVideo's binding manages the
// controller and opened its PCI I/O for that child: after a failed Start the firmware's
// own video driver may have taken the controller and made a child of its own.
bool LegacyVideoChild(EFI_BOOT_SERVICES *BootServices, EFI_HANDLE Controller, EFI_HANDLE Driver,
                      EFI_HANDLE Child);

// ---- device paths ---------------------------------------------------------------------

const EFI_DEVICE_PATH_PROTOCOL *NextNode(const EFI_DEVICE_PATH_PROTOCOL *Node);
bool IsEnd(const EFI_DEVICE_PATH_PROTOCOL *Node);
// True when Path begins with every node of Prefix.
bool StartsWith(const EFI_DEVICE_PATH_PROTOCOL *Path, const EFI_DEVICE_PATH_PROTOCOL *Prefix);
