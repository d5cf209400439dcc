// Model of the compatibility layer's EFI_LEGACY_BIOS_PROTOCOL. It offers what a video
// driver uses of it: Int86 (recorded with every register before and after, interrupt
// 0x10 answered by a VideoBios model), CheckPciRom and InstallPciRom (recorded, with
// statuses a test sets). Every other member answers EFI_UNSUPPORTED, as a compatibility
// layer that does not offer that service would.
#pragma once
#include <vector>

#include "Protocol/LegacyBios.h"
#include "VideoBios.h"

namespace sim {

class Platform;

class LegacyBios {
 public:
  LegacyBios();
  LegacyBios(const LegacyBios &) = delete;
  LegacyBios &operator=(const LegacyBios &) = delete;

  EFI_LEGACY_BIOS_PROTOCOL *Protocol() { return &Instance.Protocol; }

  // Installs the protocol on a new handle of its own through the firmware's boot
  // services (counted there like any install); returns the install status.
  EFI_STATUS Install(EFI_BOOT_SERVICES *BootServices);
  // The same straight into the platform's handle database, outside the counted and
  // failure-injected services; returns the new handle.
  EFI_HANDLE Install(Platform &P);
  EFI_HANDLE Handle() const { return InstalledOn; }

  // The adapter's video BIOS that answers INT 10h. Other interrupts are not served:
  // Int86 returns with the registers unchanged.
  VideoBios &Video() { return Bios; }

  struct Int86Call {
    UINT8 Interrupt;
    EFI_IA32_REGISTER_SET Before;
    EFI_IA32_REGISTER_SET After;
  };
  const std::vector<Int86Call> &Int86Calls() const { return Int86Log; }
  // The AX values of the calls made with the given interrupt, in order.
  std::vector<UINT16> AxSequence(UINT8 Interrupt = 0x10) const;

  struct CheckPciRomCall {
    EFI_HANDLE PciHandle;
    VOID **RomImage;
    UINTN *RomSize;
    UINTN *Flags;
  };
  struct InstallPciRomCall {
    EFI_HANDLE PciHandle;
    VOID **RomImage;
    UINTN *Flags;
    UINT8 *DiskStart;
    UINT8 *DiskEnd;
    VOID **RomShadowAddress;
    UINT32 *ShadowedRomSize;
  };
  const std::vector<CheckPciRomCall> &CheckPciRomCalls() const { return CheckLog; }
  const std::vector<InstallPciRomCall> &InstallPciRomCalls() const { return InstallLog; }

  // Answers of the option-ROM services. CheckPciRom writes RomFlags into a non-null Flags
  // when it succeeds.
  EFI_STATUS CheckPciRomStatus = EFI_SUCCESS;
  EFI_STATUS InstallPciRomStatus = EFI_SUCCESS;
  UINTN RomFlags = 0;
  // What Int86 returns (TRUE: the carry flag was set on return, per the protocol).
  BOOLEAN Int86Result = FALSE;
  // Whether an option ROM's initialisation hooked INT 10h. Cleared, the vector still
  // points at the layer's own IRET: every INT 10h comes back exactly as it went in and
  // the video BIOS model never sees it.
  bool Int10Hooked = true;

  // Calls to the members this model does not offer, counted together.
  unsigned UnsupportedCalls = 0;

  void ClearLogs();

  // The model behind an instance pointer that this class handed out.
  static LegacyBios &From(EFI_LEGACY_BIOS_PROTOCOL *This);

 private:
  struct Embedded {
    EFI_LEGACY_BIOS_PROTOCOL Protocol;  // first: the instance pointer is the record's
    LegacyBios *Owner;
  };

  static BOOLEAN EFIAPI Int86(EFI_LEGACY_BIOS_PROTOCOL *This, UINT8 BiosInt,
                              EFI_IA32_REGISTER_SET *Regs);
  static EFI_STATUS EFIAPI CheckPciRom(EFI_LEGACY_BIOS_PROTOCOL *This, EFI_HANDLE PciHandle,
                                       VOID **RomImage, UINTN *RomSize, UINTN *Flags);
  static EFI_STATUS EFIAPI InstallPciRom(EFI_LEGACY_BIOS_PROTOCOL *This, EFI_HANDLE PciHandle,
                                         VOID **RomImage, UINTN *Flags, UINT8 *DiskStart,
                                         UINT8 *DiskEnd, VOID **RomShadowAddress,
                                         UINT32 *ShadowedRomSize);

  Embedded Instance;
  EFI_HANDLE InstalledOn = nullptr;
  VideoBios Bios;
  std::vector<Int86Call> Int86Log;
  std::vector<CheckPciRomCall> CheckLog;
  std::vector<InstallPciRomCall> InstallLog;
};

}  // namespace sim
