#include "ConsoleDriver.h"

// The text console is not built yet: it takes no controller.
namespace {
EFI_STATUS EFIAPI ConsoleRefuse(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI ConsoleStopNothing(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, UINTN, EFI_HANDLE *) {
  return EFI_UNSUPPORTED;
}
}  // namespace

EFI_DRIVER_BINDING_PROTOCOL ConsoleDriverBinding = {ConsoleRefuse, ConsoleRefuse, ConsoleStopNothing,
                                                    0x10, nullptr, nullptr};
