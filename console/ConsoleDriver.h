// The VGA text console driver's binding, installed by the image's entry point.
#pragma once
#include "Protocol/DriverBinding.h"

extern EFI_DRIVER_BINDING_PROTOCOL ConsoleDriverBinding;
