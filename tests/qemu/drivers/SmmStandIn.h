// The test-only control interface of the SMM Base stand-in: what the trigger program
// uses to play the SMM core's part on an SMI. Never part of a shipped image.
#pragma once
#include "Uefi/SystemTable.h"

struct SMM_STAND_IN_CONTROL {
  UINT64 Signature;
  // Callbacks recorded by RegisterCallback, in the order an SMI would run them.
  UINTN CallbackCount;
  // GetVariable calls that came in through the SMM runtime-services table.
  UINTN SmmGetVariableCalls;
  // GetVariable calls through the decoy entry of the SMM configuration table, whose
  // GUID differs from the runtime-services one in its last byte only.
  UINTN DecoyGetVariableCalls;
  // Runs recorded callback Index as the SMM core does on an SMI: InSmm answers TRUE
  // for the whole call. EFI_NOT_FOUND when there is no such callback.
  EFI_STATUS(EFIAPI *RunCallback)
  (SMM_STAND_IN_CONTROL *This, UINTN Index, EFI_STATUS *CallbackStatus);
};

inline constexpr UINT64 SmmStandInControlSignature = 0x4C52544E4353534DULL;  // "MSSCNTRL"

inline constexpr EFI_GUID gSmmStandInControlGuid = {
    0x6B0D4A1E, 0x3C57, 0x4F8A, {0x9E, 0x21, 0x5D, 0x74, 0xC0, 0x13, 0x8B, 0x6F}};

// The firmware "Setup" variable that the EC event driver consults on every SMI that finds
// GPI 1 pending, and the byte of it that switches the event service on.
inline constexpr EFI_GUID gSetupVariableGuid = {
    0xEC87D643, 0xEBA4, 0x4BB5, {0xA1, 0xE5, 0x3F, 0x3E, 0x36, 0xB2, 0x0D, 0xA9}};
inline constexpr UINTN SetupVariableSize = 170;
inline constexpr UINTN SetupServiceOptionOffset = 28;

inline constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2;
inline constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x4;
