// The EC event SMM driver: two-phase load into SMRAM, the embedded-controller mailbox,
// GPI 1 routing and the SMI-time event service. Each function below is declared under
// the file that defines it.
#pragma once
#include "Support.h"
#include "Protocol/SmmBase.h"

// ---- Embedded-controller mailbox (ACPI embedded controller interface) -------------

inline constexpr UINT16 EcDataPort = 0x62;     // EC_DATA: answer bytes in, data bytes out
inline constexpr UINT16 EcStatusPort = 0x66;   // EC_SC read: status
inline constexpr UINT16 EcCommandPort = 0x66;  // EC_SC write: command byte

// Bits of the status register (EC_SC read).
inline constexpr UINT8 EcStatusObf = 0x01;  // a byte for the host waits in EC_DATA
inline constexpr UINT8 EcStatusIbf = 0x02;  // the EC has not yet taken the last byte written

// Data bytes that always accompany commands 0x89 and 0x8A.
inline constexpr UINT8 EcReadSelector[2] = {0x01, 0xF0};
inline constexpr UINT8 EcReportSelector[2] = {0x01, 0xF1};

// Status reads that a single IBF or OBF wait may spend before it gives up. A working
// controller answers within about a millisecond; a port read costs about a
// microsecond, so this bound is of the order of a second, far beyond any healthy
// answer, yet it keeps a dead or absent controller (whose status floats to 0xFF) from
// holding the processor in SMM for good.
inline constexpr UINT32 EcWaitPollLimit = 1000000;

// EcMailbox.cpp: the EC's three commands, each named by its command byte. Each returns
// EFI_SUCCESS when the exchange ran to its end and EFI_TIMEOUT when a wait gave up;
// nothing more is written to the mailbox after a give-up.
EFI_STATUS EcCommand88();
EFI_STATUS EcCommand89(UINT8 First, UINT8 Second, UINT8 *Answer);
EFI_STATUS EcCommand8A(UINT8 First, UINT8 Second, UINT8 Value);

// ---- The I/O controller hub's event registers -------------------------------------

// The EC signals its event on the hub's general-purpose input 1 (GPI 1). Its status and
// enable bits sit in the hub's power-management registers, named here as the hub's
// datasheet names them, at offsets from the power-management I/O base (PMBASE, LPC
// bridge configuration 0x40), which this platform's firmware sets to 0x800. Each is
// reached as a 16-bit word; the status words are write-1-to-clear.
inline constexpr UINT16 PmBase = 0x800;

// The general-purpose input the EC's event arrives on.
inline constexpr UINT8 EcEventGpi = 1;

// GPE0_STS, upper half (bits 31:16 of the register at PMBASE + 0x28): the status of
// GPI 0 to 15, one bit each.
inline constexpr UINT16 Gpe0StsHigh = PmBase + 0x2A;
inline constexpr UINT16 Gpe0StsGpi1 = 0x0002;  // GPI1_STS, bit 17 of GPE0_STS

// GPE0_EN, upper half (bits 31:16 of the register at PMBASE + 0x2C): each GPI's enable.
inline constexpr UINT16 Gpe0EnHigh = PmBase + 0x2E;
inline constexpr UINT16 Gpe0EnGpi1 = 0x0002;  // GPI1_EN, bit 17 of GPE0_EN

// ALT_GP_SMI_EN: each GPI's enable as an SMI source.
inline constexpr UINT16 AltGpSmiEn = PmBase + 0x38;
inline constexpr UINT16 AltGpSmiEnGpi1 = 0x0002;  // GPI 1

// ALT_GP_SMI_STS: each GPI's status as an SMI source.
inline constexpr UINT16 AltGpSmiSts = PmBase + 0x3A;
inline constexpr UINT16 AltGpSmiStsGpi1 = 0x0002;  // GPI 1

static_assert(Gpe0StsHigh == 0x82A && Gpe0EnHigh == 0x82E && AltGpSmiEn == 0x838 &&
              AltGpSmiSts == 0x83A);

// ---- The platform's byte port and the GPI 1 service ---------------------------------

// The platform's own port, not one of the hub's registers: a device of the board that
// takes the byte read from the EC and holds what the EC is told back.
inline constexpr UINT16 EcPlatformBytePort = 0x810;

// EventService.cpp, as the four below: (value read AND NOT ClearBits) OR SetBits,
// written back; returns the value written.
UINT16 PortModify16(UINT16 Port, UINT16 SetBits, UINT16 ClearBits);

// Masks and acknowledges GPI 1, enables it again when Enable is TRUE (there is a
// callback to service it), and routes it to SMI.
void RouteGpiToSmi(BOOLEAN Enable);
// Reads the Setup option; any failure to read it counts as off.
BOOLEAN IsEcServiceEnabled();
// Masks and acknowledges GPI 1, passes the EC's byte through port 0x810 and back to the
// EC, and unmasks GPI 1.
void ServiceEcEvent();

EFI_STATUS EFIAPI EcSmiCallback(EFI_HANDLE SmmImageHandle, VOID *CommunicationBuffer,
                                UINTN *SourceSize);

// The firmware "Setup" variable and the one byte of it that switches the service on.
inline constexpr CHAR16 EcSetupVariableName[] = u"Setup";
inline constexpr EFI_GUID EcSetupVariableGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
inline constexpr UINTN EcSetupBufferSize = 170;
inline constexpr UINTN EcSetupOptionOffset = 28;

// ---- PCI configuration mechanism #1 -------------------------------------------------

inline constexpr UINT16 PciConfigAddressPort = 0xCF8;
inline constexpr UINT16 PciConfigDataPort = 0xCFC;

// A configuration address: from the lowest byte, register, function, device, bus; the
// upper four bytes are ignored.
inline constexpr UINT64 PciConfigAddress(UINT8 Bus, UINT8 Device, UINT8 Function,
                                         UINT8 Register) {
  return (static_cast<UINT64>(Bus) << 24) | (static_cast<UINT64>(Device) << 16) |
         (static_cast<UINT64>(Function) << 8) | Register;
}

// The CONFIG_ADDRESS word for Address: enable bit, bus, device, function and the
// dword-aligned register. Device and function are taken as given, not masked.
inline constexpr UINT32 PciConfigAddressWord(UINT64 Address) {
  const UINT32 Register = static_cast<UINT8>(Address);
  const UINT32 Function = static_cast<UINT8>(Address >> 8);
  const UINT32 Device = static_cast<UINT8>(Address >> 16);
  const UINT32 Bus = static_cast<UINT8>(Address >> 24);
  return 0x80000000u | ((((Bus << 5) | Device) << 3 | Function) << 8) | (Register & ~3u);
}

// GPI_ROUT, the hub's GPI routing register in the LPC bridge's configuration space (bus
// 0, device 31, function 0, offset 0xB8): a two-bit field per GPI, GPI n at bits 2n+1
// to 2n, holding one of the routes below.
inline constexpr UINT64 GpiRout = PciConfigAddress(0, 0x1F, 0, 0xB8);
enum class GpiRoute : UINT32 { NoEffect = 0b00, Smi = 0b01, Sci = 0b10 };
// The field of GPI Gpi, and Route placed in it.
inline constexpr UINT32 GpiRoutField(UINT8 Gpi) { return 0x3u << (2 * Gpi); }
inline constexpr UINT32 GpiRoutValue(UINT8 Gpi, GpiRoute Route) {
  return static_cast<UINT32>(Route) << (2 * Gpi);
}
static_assert(GpiRout == 0x1F00B8);
static_assert(PciConfigAddressWord(GpiRout) == 0x8000F8B8);
static_assert(GpiRoutField(1) == 0xC && GpiRoutValue(1, GpiRoute::Smi) == 0x4);

// PciConfig.cpp: CONFIG_ADDRESS, and a 32-bit read or read-modify-write of the register
// it names.
void PciWriteConfigAddress(UINT64 Address);
UINT32 PciConfigRead32(UINT64 Address);
UINT32 PciConfigModify32(UINT64 Address, UINT32 SetBits, UINT32 ClearBits);

// ---- Load into SMRAM ------------------------------------------------------------------

// SmmLoader.cpp: the entry point run twice, and what each run does.
using SmmInitializeRoutine = EFI_STATUS (*)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

EFI_STATUS LoadIntoSmm(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable,
                       SmmInitializeRoutine Routine);
VOID *FindSmmConfigurationTable(const EFI_GUID *Guid);
EFI_STATUS InitializeInSmm(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);

extern "C" EFI_STATUS EFIAPI SmmDriverEntry(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
