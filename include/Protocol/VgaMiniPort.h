// VGA mini port protocol: where a VGA text console finds the colour text buffer and
// the CRT controller, and how it switches between the text modes.
#pragma once
#include "Uefi/SystemTable.h"

struct EFI_VGA_MINI_PORT_PROTOCOL;
using EFI_VGA_MINI_PORT_SET_MODE = EFI_STATUS(EFIAPI *)(EFI_VGA_MINI_PORT_PROTOCOL *This,
                                                        UINTN ModeNumber);

struct EFI_VGA_MINI_PORT_PROTOCOL {
  EFI_VGA_MINI_PORT_SET_MODE SetMode;
  UINT64 VgaMemoryOffset;
  UINT64 CrtcAddressRegisterOffset;
  UINT64 CrtcDataRegisterOffset;
  UINT8 VgaMemoryBar;
  UINT8 CrtcAddressRegisterBar;
  UINT8 CrtcDataRegisterBar;
  UINT8 MaxMode;
};
static_assert(offsetof(EFI_VGA_MINI_PORT_PROTOCOL, VgaMemoryOffset) == 8);
static_assert(offsetof(EFI_VGA_MINI_PORT_PROTOCOL, CrtcAddressRegisterOffset) == 16);
static_assert(offsetof(EFI_VGA_MINI_PORT_PROTOCOL, CrtcDataRegisterOffset) == 24);
static_assert(offsetof(EFI_VGA_MINI_PORT_PROTOCOL, VgaMemoryBar) == 32);
static_assert(offsetof(EFI_VGA_MINI_PORT_PROTOCOL, CrtcAddressRegisterBar) == 33);
static_assert(offsetof(EFI_VGA_MINI_PORT_PROTOCOL, CrtcDataRegisterBar) == 34);
static_assert(offsetof(EFI_VGA_MINI_PORT_PROTOCOL, MaxMode) == 35);
static_assert(sizeof(EFI_VGA_MINI_PORT_PROTOCOL) == 40);

inline constexpr EFI_GUID gEfiVgaMiniPortProtocolGuid = {
    0xC7735A2F, 0x88F5, 0x4882, {0xAE, 0x63, 0xFA, 0xAC, 0x8C, 0x8B, 0x86, 0xB3}};
