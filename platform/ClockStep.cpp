/*
 * Decides whether the wall clock was stepped by predicting where it should be from how far the
 * monotonic clock moved since the last reading, and formats the size of a step in days, hours,
 * minutes and seconds.
 */
#include "platform/ClockStep.h"

#include <cstdio>

namespace platform {

bool ClockStepWatch::Observe(int64_t wallMillis, int64_t monotonicMillis, ClockStep* step) {
    const bool had = m_bHaveLast;
    // Computed before the fields are overwritten. For example, last wall 10000 and last monotonic
    // 500, now monotonic 1500, gives expected 11000; a wall reading of 17000 moves 6000, above the
    // 5000 threshold, so the step goes from 11000 to 17000.
    const int64_t expected = m_nLastWall + (monotonicMillis - m_nLastMono);
    // Each reading, step or not, becomes the new reference, so one step is reported only once.
    m_bHaveLast = true;
    m_nLastWall = wallMillis;
    m_nLastMono = monotonicMillis;
    if (!had) return false;
    const int64_t moved = wallMillis - expected;
    // A difference of exactly the threshold is not a step.
    if (moved <= m_nThresholdMillis && moved >= -m_nThresholdMillis) return false;
    if (step != nullptr) {
        step->fromMillis = expected;
        step->toMillis = wallMillis;
    }
    return true;
}

void StepSizeText(int64_t millis, char* out, unsigned outSize) {
    // To the nearest second: the two clocks are read a moment apart.
    const int64_t total = ((millis < 0 ? -millis : millis) + 500) / 1000;
    const long long days = total / 86400;
    const long long hours = total / 3600 % 24;
    const long long minutes = total / 60 % 60;
    const long long seconds = total % 60;
    if (days > 0) {
        std::snprintf(out, outSize, "%lld d %lld h %02lld min %02lld s", days, hours, minutes,
                      seconds);
    } else if (hours > 0) {
        std::snprintf(out, outSize, "%lld h %02lld min %02lld s", hours, minutes, seconds);
    } else if (minutes > 0) {
        std::snprintf(out, outSize, "%lld min %02lld s", minutes, seconds);
    } else {
        std::snprintf(out, outSize, "%lld s", seconds);
    }
}

}  // namespace platform
