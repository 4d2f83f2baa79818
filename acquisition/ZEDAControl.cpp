#include "acquisition/ZEDAControl.h"

_ZEDAControl g_ZEDAControl;
_AcquisitionManager* const g_pZEDASource = &g_ZEDAControl;
