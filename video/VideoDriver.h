// The video driver's binding and the life of the per-controller record behind it, each
// declaration under the file that defines it: the binding (VideoBinding.cpp), the
// record's publication (VideoChild.cpp), the query of who holds what
// (OpenProtocolQuery.cpp); the record's teardown is VideoDevice.h's.
#pragma once
#include "VideoDevice.h"

// LegacyVideoEntry.cpp: the LegacyVideo image's entry point, which installs this driver
// and the text console's.
extern "C" EFI_STATUS EFIAPI VideoDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// VideoBinding.cpp: the binding and its three functions.
constexpr UINT32 VideoDriverVersion = 0x24;
extern EFI_DRIVER_BINDING_PROTOCOL VideoDriverBinding;

EFI_STATUS EFIAPI VideoSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                 EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI VideoStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                             EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI VideoStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                            UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);

// VideoBinding.cpp: the controller's PCI I/O opened or closed by this driver (Agent) for
// Child: the controller itself for the binding's own open, a graphics child for its
// child-controller open.
EFI_STATUS OpenPciIo(EFI_HANDLE Controller, EFI_HANDLE Agent, EFI_HANDLE Child, VOID **PciIo,
                     UINT32 Attributes);
void ClosePciIo(EFI_HANDLE Controller, EFI_HANDLE Agent, EFI_HANDLE Child);

// VideoBinding.cpp: the PCI class code (configuration bytes 0x09 programming interface,
// 0x0A sub-class and 0x0B base class), and whether it says VGA-compatible.
struct PciClassCode {
  UINT8 ProgrammingInterface;
  UINT8 SubClass;
  UINT8 BaseClass;
};
EFI_STATUS ReadPciClassCode(EFI_PCI_IO_PROTOCOL *PciIo, PciClassCode *Class);
bool IsVgaCompatible(const PciClassCode &Class);

// OpenProtocolQuery.cpp: what the firmware's open-protocol information says of an agent's
// opens of a protocol on a controller (used by Stop and by the image's Unload).
enum class OpenState { Absent, Held, Unknown };
// Whether Agent holds Protocol of Controller with any of the Attributes bits; Absent too
// when the controller no longer carries Protocol, Unknown when the firmware has no pool
// for its answer.
OpenState OpensOf(EFI_HANDLE Controller, const EFI_GUID &Protocol, EFI_HANDLE Agent,
                  UINT32 Attributes);

// VideoChild.cpp: the record's publication. Serves both results: builds the record and
// publishes it as a graphics child (a new handle) or, when neither table builder
// succeeds, as a VGA mini port on the controller; on a BIOS that answers no request at
// all it publishes nothing and fails.
EFI_STATUS CreateVideoChild(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                            EFI_PCI_IO_PROTOCOL *PciIo, EFI_LEGACY_BIOS_PROTOCOL *LegacyBios,
                            EFI_DEVICE_PATH_PROTOCOL *ParentDevicePath,
                            EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
// VideoChild.cpp: serves both results: ChildHandle is a graphics child, or the
// controller itself when it carries the mini port; either is unpublished, the adapter
// set back to text and the record released.
EFI_STATUS DestroyVideoChild(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                             EFI_HANDLE ChildHandle);

// VideoChild.cpp: a graphics child is marked as this driver's by its child-controller
// open of the controller's PCI I/O. When that open is refused and so is the uninstall
// that would take the child back (at Start, or at Stop after a refused uninstall), the
// child stays published and its record with it, marked by nothing: no Stop is ever asked
// for it. Once every controller is stopped, Unload finds such children among the
// firmware's graphics outputs and takes each down; the first whose uninstall is refused
// ends the walk with that status, and the image must stay.
EFI_STATUS RemoveOrphanedChildren();
