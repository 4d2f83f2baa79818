#include "acquisition/ReplaySource.h"

_ReplaySource g_ReplaySource;
_AcquisitionManager* const g_pReplaySource = &g_ReplaySource;
