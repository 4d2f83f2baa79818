#pragma once
// Small experiments and helpers shared by the processing tests.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/ExpParam.h"
#include "processing/ZelToolsExcep.h"
#include "tests/processing/RejectionText.h"

// One sampling window of ns heights at resolution 1.5, C channels, Pa acquired profiles
// of which Pb make a block; the data directory is dataDir.
inline void MakeExperiment(_ExpParam& p, uint32_t ns, uint32_t c, uint32_t pa, uint32_t pb,
                           uint32_t flags, const std::string& dataDir = "/tmp") {
    p.MySysParam.m_nSamples = ns;
    p.MySysParam.m_nChannels = c;
    p.MySysParam.m_nProfiles = pa;
    p.MyGPParam.m_nProfilesperBlock = pb;
    p.MyGPParam.m_nProcessFlags = flags;
    p.MyGRCParam.m_nNumWindows = 1;
    p.MyGRCParam.Dyn_sfAcqH0 = {0.0f};
    p.MyGRCParam.Dyn_sfAcqDH = {1.5f};
    p.MyGRCParam.Dyn_nAcqNSA = {int32_t(ns)};
    std::snprintf(p.MyGPParam.m_szDataDir, sizeof(p.MyGPParam.m_szDataDir), "%s", dataDir.c_str());
}

// Code of the ZelToolsExcep thrown by f, or -1 when nothing was thrown; keeps the message.
template <class F>
int ThrownCode(F f, std::string* message = nullptr) {
    try {
        f();
    } catch (const ZelToolsExcep& e) {
        ExpectOperatorWords(e);
        if (message) *message = e.m_sMessage;
        return e.Code();
    }
    return -1;
}
