#include "VideoDevice.h"

EFI_STATUS EFIAPI MiniPortSetMode(EFI_VGA_MINI_PORT_PROTOCOL *This, UINTN) {
  return This == nullptr ? EFI_INVALID_PARAMETER : EFI_UNSUPPORTED;
}
