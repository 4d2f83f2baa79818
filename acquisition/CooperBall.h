#pragma once
// Placeholder for the simulated echo source; replaced by the real source.
#include "acquisition/AcquisitionManager.h"

class _cooperball : public _AcquisitionManager {};

extern _cooperball g_CooperBall;
