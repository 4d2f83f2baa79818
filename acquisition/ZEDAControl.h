#pragma once
// Placeholder for the digital-receiver source; replaced by the real source.
#include "acquisition/AcquisitionManager.h"

class _ZEDAControl : public _AcquisitionManager {};

extern _ZEDAControl g_ZEDAControl;
