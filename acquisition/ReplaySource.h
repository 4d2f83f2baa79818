#pragma once
// Placeholder for the replay source (recorded raw files fed through the chain).
#include <string>

#include "acquisition/AcquisitionManager.h"

class _ReplaySource : public _AcquisitionManager {
public:
    // A ".r" file or a directory of them (taken in name order).
    void SetPath(const std::string& path) { m_szPath = path; }
    std::string m_szPath;
};

extern _ReplaySource g_ReplaySource;
extern _AcquisitionManager* const g_pReplaySource;
