#include "VideoDevice.h"

// VBE discovery is not built yet: every controller goes on to the next choice.
EFI_STATUS DiscoverVbeModes(VideoDevice *) { return EFI_UNSUPPORTED; }
