// The test-only Framework SMM Base on PI SMM, never shipped: what its two parts share.
// The DXE part (SmmBaseShim.efi, a DRIVER file) installs the Framework SMM Base protocol
// for code outside SMM; its Register reads the named image file and hands it over the
// SMM communication protocol to the SMM part (SmmBaseShimSmm.efi, an SMM file that the
// firmware's SMM core dispatches into SMRAM), which loads the copy into SMRAM pages,
// relocates it and starts it inside SMM.
#pragma once
#include "Protocol/PiSmm.h"
#include "Protocol/SmmBase.h"

// The message of a Register call, after the communication header. Filled by the DXE
// part; the SMM part writes the answers. Only passed before the SMM lock, when the
// image buffer (boot-services memory) may still be read from SMM.
struct SMM_SHIM_LOAD_MESSAGE {
  EFI_GUID FileName;       // the firmware file the image came from, for the report
  UINT64 ImageBuffer;      // the PE32+ image as stored in the file
  UINT64 ImageSize;
  // Where the DXE part keeps the instance it passes calls made inside SMM to: the SMM
  // part points it at its own SMM Base for the time of the copy's entry, then clears it.
  UINT64 InsideSmmBaseSlot;
  EFI_STATUS Status;       // of the load, or the copy's entry status once it ran
  UINT64 LoadedBase;       // where in SMRAM the copy was loaded
  UINT64 LoadedPages;
  UINT64 CopyHandle;       // the handle the copy was started with
};
static_assert(sizeof(SMM_SHIM_LOAD_MESSAGE) == 72);

struct SMM_SHIM_LOAD_REQUEST {
  EFI_SMM_COMMUNICATE_HEADER Header;
  SMM_SHIM_LOAD_MESSAGE Message;
};
static_assert(offsetof(SMM_SHIM_LOAD_REQUEST, Message) == 24);

inline constexpr EFI_GUID gSmmShimLoadMessageGuid = {
    0x5D2C8E41, 0x7A3B, 0x4F60, {0x9B, 0x1E, 0x2C, 0x84, 0xD7, 0x36, 0xA5, 0x0F}};
// Installed (with no interface) in the UEFI handle database by the SMM part once its
// handlers are registered: the DXE part's dependency expression waits for it.
inline constexpr EFI_GUID gSmmShimReadyGuid = {
    0x9E47B1C3, 0x2D58, 0x4A96, {0x8F, 0x0B, 0x61, 0xE3, 0x5C, 0x27, 0xD4, 0x8A}};

// The APM control port: a write raises an SMI, and the byte written can be read back
// inside SMM. The root handler acts on three values of its own; any other value is an
// ordinary SMI for it.
inline constexpr UINT16 ApmControlPort = 0xB2;
inline constexpr UINT8 SmmShimReportCommand = 0xE5;   // report on COM1
inline constexpr UINT8 SmmShimSuspendCommand = 0xE6;  // run no callback until resumed
inline constexpr UINT8 SmmShimResumeCommand = 0xE7;
// What the burst tool writes: a value no handler of the firmware or the shim acts on.
inline constexpr UINT8 SmiBurstCommand = 0x51;
// The one SMI on which the planted-callout driver calls outside SMRAM.
inline constexpr UINT8 SmmCalloutCommand = 0xC7;
// The SMIs on which it reads, without calling, one structure it kept from its entry
// (in this order: the system table, the boot-services table, the runtime-services
// table, a loaded-image record, pool of boot-services data, pool of runtime data).
inline constexpr UINT8 SmmCalloutReadFirstCommand = 0xC8;
inline constexpr UINT8 SmmCalloutReadCount = 6;
