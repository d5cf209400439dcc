// The VGA text console driver's binding (ConsoleDriver.cpp), installed by the image's
// entry point.
#pragma once
#include "Protocol/DriverBinding.h"

extern EFI_DRIVER_BINDING_PROTOCOL ConsoleDriverBinding;
