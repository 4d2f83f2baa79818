#include "acquisition/CooperBall.h"

_cooperball g_CooperBall;
_AcquisitionManager* const g_pCooperBallSource = &g_CooperBall;
