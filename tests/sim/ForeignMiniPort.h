// A VGA mini port that another driver publishes on a controller: the colour text buffer
// at 0xB8000 and the CRT controller at 0x3D4/0x3D5, all through the pass-through BAR,
// and as many modes as the test says. SetMode is recorded and accepts every number
// below MaxMode without touching the screen, as a driver whose text modes differ from
// this image's might.
#pragma once
#include <type_traits>
#include <vector>

#include "Protocol/VgaMiniPort.h"

namespace sim {

struct ForeignMiniPort {
  EFI_VGA_MINI_PORT_PROTOCOL Protocol;  // first: the instance pointer is the record's
  std::vector<UINTN> SetModeCalls;

  explicit ForeignMiniPort(UINT8 MaxMode = 2)
      : Protocol{SetMode, 0xB8000, 0x3D4, 0x3D5, 0xFF, 0xFF, 0xFF, MaxMode} {}
  ForeignMiniPort(const ForeignMiniPort &) = delete;
  ForeignMiniPort &operator=(const ForeignMiniPort &) = delete;

  static EFI_STATUS EFIAPI SetMode(EFI_VGA_MINI_PORT_PROTOCOL *This, UINTN ModeNumber) {
    auto *Self = reinterpret_cast<ForeignMiniPort *>(This);
    Self->SetModeCalls.push_back(ModeNumber);
    return ModeNumber < This->MaxMode ? EFI_SUCCESS : EFI_UNSUPPORTED;
  }
};
static_assert(std::is_standard_layout_v<ForeignMiniPort>);

}  // namespace sim
