#pragma once
// Tells a step of the wall clock (a time service correcting it, an operator setting it, a
// real-time clock read wrong at boot) from time passing: between two readings the wall
// clock must move as far as the monotonic clock did. A difference above the threshold is
// a step, reported once with where the clock was expected to be, where it is, and by how
// much it moved. Slow drift and the slewing of a time service stay far below it.
//
// Plain values, no clock of its own: the caller reads both clocks (platform/Clock) and
// passes them in, so the decision can be tested with any readings. One owner thread.

#include <cstdint>

namespace platform {

struct ClockStep {
    int64_t fromMillis = 0;  // where the wall clock would be without the step (since 1970)
    int64_t toMillis = 0;    // where it is
    int64_t SizeMillis() const { return toMillis - fromMillis; }  // negative: stepped back
};

class ClockStepWatch {
public:
    // Steps larger than this count; smaller differences are taken as the clock's own
    // correction and ignored.
    static constexpr int64_t kDefaultThresholdMillis = 5000;

    explicit ClockStepWatch(int64_t thresholdMillis = kDefaultThresholdMillis)
        : m_nThresholdMillis(thresholdMillis) {}

    // Forgets the last reading: the next one only starts the comparison.
    void Reset() { m_bHaveLast = false; }

    // One reading of both clocks. True, with the step in *step, when the wall clock moved
    // by more than the threshold against the monotonic clock since the last reading. The
    // reading after a step is the new reference, so one step is reported once.
    bool Observe(int64_t wallMillis, int64_t monotonicMillis, ClockStep* step);

private:
    int64_t m_nThresholdMillis;
    bool m_bHaveLast = false;
    int64_t m_nLastWall = 0;
    int64_t m_nLastMono = 0;
};

// "3 d 0 h 00 min 00 s", "1 h 00 min 00 s", "12 s": the size of a step without its sign,
// to the nearest second.
// out holds at least 32 bytes.
void StepSizeText(int64_t millis, char* out, unsigned outSize);

}  // namespace platform
