#pragma once
// How long a source takes to acquire one block at the experiment's inter-pulse period:
// profiles per block x coherent integrations x 2 x IPP / c (IPP in km of range, so one
// profile lasts the echo's round trip over it). 0 when the experiment gives no time.

#include "config/ExpParam.h"

inline double BlockAcquisitionSeconds(const _ExpParam& e) {
    constexpr double kLightKmPerSecond = 299792.458;
    const double seconds = static_cast<double>(e.MyGPParam.m_nProfilesperBlock) *
                           e.MyGPParam.m_nCohInt * 2.0 * e.MyGRCParam.m_fIPP / kLightKmPerSecond;
    return seconds > 0.0 ? seconds : 0.0;
}
