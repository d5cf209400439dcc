#include "LegacyBios.h"

#include <cstddef>

#include "Platform.h"

namespace sim {

namespace {

// The members a video driver has no business calling. Each one counts the call on its
// model and answers as a compatibility layer without that service.
LegacyBios &OwnerOf(EFI_LEGACY_BIOS_PROTOCOL *This) { return LegacyBios::From(This); }

BOOLEAN EFIAPI RefuseFarCall86(EFI_LEGACY_BIOS_PROTOCOL *This, UINT16, UINT16,
                               EFI_IA32_REGISTER_SET *, VOID *, UINTN) {
  ++OwnerOf(This).UnsupportedCalls;
  return TRUE;  // carry set: the call did not happen
}
EFI_STATUS EFIAPI RefuseLegacyBoot(EFI_LEGACY_BIOS_PROTOCOL *This, VOID *, UINT32, VOID *) {
  ++OwnerOf(This).UnsupportedCalls;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RefuseUpdateKeyboardLedStatus(EFI_LEGACY_BIOS_PROTOCOL *This, UINT8) {
  ++OwnerOf(This).UnsupportedCalls;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RefuseGetBbsInfo(EFI_LEGACY_BIOS_PROTOCOL *This, UINT16 *, VOID **, UINT16 *,
                                   VOID **) {
  ++OwnerOf(This).UnsupportedCalls;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RefuseShadowAllLegacyOproms(EFI_LEGACY_BIOS_PROTOCOL *This) {
  ++OwnerOf(This).UnsupportedCalls;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RefusePrepareToBootEfi(EFI_LEGACY_BIOS_PROTOCOL *This, UINT16 *, VOID **) {
  ++OwnerOf(This).UnsupportedCalls;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RefuseGetLegacyRegion(EFI_LEGACY_BIOS_PROTOCOL *This, UINTN, UINTN, UINTN,
                                        VOID **) {
  ++OwnerOf(This).UnsupportedCalls;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RefuseCopyLegacyRegion(EFI_LEGACY_BIOS_PROTOCOL *This, UINTN, VOID *, VOID *) {
  ++OwnerOf(This).UnsupportedCalls;
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI RefuseBootUnconventionalDevice(EFI_LEGACY_BIOS_PROTOCOL *This, UINT32, UINT32,
                                                 VOID *, VOID *) {
  ++OwnerOf(This).UnsupportedCalls;
  return EFI_UNSUPPORTED;
}

}  // namespace

LegacyBios::LegacyBios() {
  Instance.Protocol = {Int86,
                       RefuseFarCall86,
                       CheckPciRom,
                       InstallPciRom,
                       RefuseLegacyBoot,
                       RefuseUpdateKeyboardLedStatus,
                       RefuseGetBbsInfo,
                       RefuseShadowAllLegacyOproms,
                       RefusePrepareToBootEfi,
                       RefuseGetLegacyRegion,
                       RefuseCopyLegacyRegion,
                       RefuseBootUnconventionalDevice};
  Instance.Owner = this;
}

LegacyBios &LegacyBios::From(EFI_LEGACY_BIOS_PROTOCOL *This) {
  static_assert(offsetof(Embedded, Protocol) == 0);
  return *reinterpret_cast<Embedded *>(This)->Owner;
}

EFI_STATUS LegacyBios::Install(EFI_BOOT_SERVICES *BootServices) {
  EFI_HANDLE Handle = nullptr;
  EFI_STATUS Status = BootServices->InstallMultipleProtocolInterfaces(
      &Handle, &gEfiLegacyBiosProtocolGuid, Protocol(), nullptr);
  if (!EFI_ERROR(Status)) InstalledOn = Handle;
  return Status;
}

EFI_HANDLE LegacyBios::Install(Platform &P) {
  InstalledOn = P.Handles().Install(nullptr, gEfiLegacyBiosProtocolGuid, Protocol());
  return InstalledOn;
}

std::vector<UINT16> LegacyBios::AxSequence(UINT8 Interrupt) const {
  std::vector<UINT16> Result;
  for (const auto &Call : Int86Log)
    if (Call.Interrupt == Interrupt) Result.push_back(Call.Before.X.AX);
  return Result;
}

void LegacyBios::ClearLogs() {
  Int86Log.clear();
  CheckLog.clear();
  InstallLog.clear();
  Bios.ClearLog();
}

BOOLEAN EFIAPI LegacyBios::Int86(EFI_LEGACY_BIOS_PROTOCOL *This, UINT8 BiosInt,
                                 EFI_IA32_REGISTER_SET *Regs) {
  LegacyBios &Self = From(This);
  Int86Call Call{BiosInt, *Regs, *Regs};
  if (BiosInt == 0x10 && Self.Int10Hooked) Self.Bios.Serve(*Regs);
  Call.After = *Regs;
  Self.Int86Log.push_back(Call);
  return Self.Int86Result;
}

EFI_STATUS EFIAPI LegacyBios::CheckPciRom(EFI_LEGACY_BIOS_PROTOCOL *This, EFI_HANDLE PciHandle,
                                          VOID **RomImage, UINTN *RomSize, UINTN *Flags) {
  LegacyBios &Self = From(This);
  Self.CheckLog.push_back({PciHandle, RomImage, RomSize, Flags});
  if (!EFI_ERROR(Self.CheckPciRomStatus) && Flags != nullptr) *Flags = Self.RomFlags;
  return Self.CheckPciRomStatus;
}

EFI_STATUS EFIAPI LegacyBios::InstallPciRom(EFI_LEGACY_BIOS_PROTOCOL *This, EFI_HANDLE PciHandle,
                                            VOID **RomImage, UINTN *Flags, UINT8 *DiskStart,
                                            UINT8 *DiskEnd, VOID **RomShadowAddress,
                                            UINT32 *ShadowedRomSize) {
  LegacyBios &Self = From(This);
  Self.InstallLog.push_back(
      {PciHandle, RomImage, Flags, DiskStart, DiskEnd, RomShadowAddress, ShadowedRomSize});
  return Self.InstallPciRomStatus;
}

}  // namespace sim
