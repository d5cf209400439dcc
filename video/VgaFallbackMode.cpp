#include "VideoDevice.h"

// The planar fallback is not built yet: every controller goes on to the next choice.
EFI_STATUS SetupVgaFallbackMode(VideoDevice *) { return EFI_UNSUPPORTED; }
