// The video driver's binding, its component name and the record lifecycle behind them.
#pragma once
#include "VideoDevice.h"

// The LegacyVideo image's entry point: installs this driver and the text console's.
extern "C" EFI_STATUS EFIAPI VideoDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

constexpr UINT32 VideoDriverVersion = 0x24;
extern EFI_DRIVER_BINDING_PROTOCOL VideoDriverBinding;

EFI_STATUS EFIAPI VideoSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                                 EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI VideoStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                             EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
EFI_STATUS EFIAPI VideoStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                            UINTN NumberOfChildren, EFI_HANDLE *ChildHandleBuffer);

// What the firmware's open-protocol information says of an agent's opens of a protocol
// on a controller.
enum class OpenState { Absent, Held, Unknown };
// Whether Agent holds Protocol of Controller with any of the Attributes bits; Absent too
// when the controller no longer carries Protocol, Unknown when the firmware has no pool
// for its answer.
OpenState OpensOf(EFI_HANDLE Controller, const EFI_GUID &Protocol, EFI_HANDLE Agent,
                  UINT32 Attributes);

// Serves both results: builds the record and publishes it as a graphics child (a new
// handle) or, when neither table builder succeeds, as a VGA mini port on the controller;
// on a BIOS that answers no request at all it publishes nothing and fails.
EFI_STATUS CreateVideoChild(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                            EFI_PCI_IO_PROTOCOL *PciIo, EFI_LEGACY_BIOS_PROTOCOL *LegacyBios,
                            EFI_DEVICE_PATH_PROTOCOL *ParentDevicePath,
                            EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath);
// Serves both results: ChildHandle is a graphics child, or the controller itself when it
// carries the mini port; either is unpublished, the adapter set back to text and the
// record released.
EFI_STATUS DestroyVideoChild(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE ControllerHandle,
                             EFI_HANDLE ChildHandle);

// A graphics child is marked as this driver's by its child-controller open of the
// controller's PCI I/O. When that open is refused and so is the uninstall that would
// take the child back (at Start, or at Stop after a refused uninstall), the child stays
// published and its record with it, marked by nothing: no Stop is ever asked for it.
// Once every controller is stopped, Unload finds such children among the firmware's
// graphics outputs and takes each down; the first whose uninstall is refused ends the
// walk with that status, and the image must stay.
EFI_STATUS RemoveOrphanedChildren();

// The last node of a graphics child's path when Start is given no remaining path: an
// ACPI _ADR display output, VGA CRT or analog monitor, detectable by the BIOS.
constexpr UINT32 DefaultDisplayAdr = 0x80010100;

// Component name: one row per language, ended by a row whose Language is null.
struct DriverNameEntry {
  const CHAR8 *Language;  // three-letter ISO 639-2 code
  const CHAR16 *Name;
};

// Read-only: nothing changes the published instance.
extern const EFI_COMPONENT_NAME_PROTOCOL VideoComponentName;
extern const DriverNameEntry VideoDriverNameTable[];

EFI_STATUS EFIAPI VideoGetDriverName(EFI_COMPONENT_NAME_PROTOCOL *This, const CHAR8 *Language,
                                     const CHAR16 **DriverName);
EFI_STATUS EFIAPI VideoGetControllerName(EFI_COMPONENT_NAME_PROTOCOL *This,
                                         EFI_HANDLE ControllerHandle, EFI_HANDLE ChildHandle,
                                         const CHAR8 *Language, const CHAR16 **ControllerName);
EFI_STATUS GetDriverNameForLanguage(const CHAR8 *Language, const CHAR8 *SupportedLanguages,
                                    const DriverNameEntry *Table, const CHAR16 **Name);
