// Lines of the legacy BIOS stand-in's report, written straight to the first serial
// port. The stand-in is called from inside the video driver, possibly while the
// console is being drawn through that driver, so it must not print through the
// firmware's console; the port is the same one the firmware's terminal uses, and the
// harness reads both from the serial log.
#pragma once
#include "Uefi/Base.h"

void LogText(const char *Text);
// Digits upper-case hex digits, or as few as Value needs when Digits is 0.
void LogHex(UINT64 Value, int Digits);
void LogDecimal(UINT64 Value);
void LogGuid(const EFI_GUID &Guid);
// Ends the line with CR LF.
void LogEnd();
