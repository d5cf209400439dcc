// Console printing for the test-only images that run inside real firmware under QEMU.
// The harness reads these lines from the serial console; the shipped images never print.
#pragma once
#include "Uefi/SystemTable.h"

void TestConsoleInit(EFI_SYSTEM_TABLE *SystemTable);
// Lines go straight to the first serial port instead: for an image the DXE core
// dispatches from a firmware volume, before any console is connected.
void TestConsoleUseSerial();
// TRUE when the image was loaded from a file of a firmware volume (its file path is a
// firmware-file node), not from a drive by the shell or the boot manager.
bool TestImageFromFirmwareVolume(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

// Appends to a line held until TestPrintEnd writes it in one OutputString call, so
// that the serial console carries whole lines even when the firmware interleaves.
void TestPrint(const char *Text);
void TestPrintWide(const CHAR16 *Text);
void TestPrintHex(UINT64 Value);
void TestPrintDecimal(UINT64 Value);
void TestPrintGuid(const EFI_GUID &Guid);
// "0x<hex> (<name>)" for the status values the tests meet.
void TestPrintStatus(EFI_STATUS Status);
// The path as the firmware's device-path text protocol writes it; "null" for none.
void TestPrintDevicePath(const EFI_DEVICE_PATH_PROTOCOL *Path, EFI_BOOT_SERVICES *Boot);
void TestPrintEnd();

const char *StatusName(EFI_STATUS Status);
