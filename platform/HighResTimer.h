#pragma once
// A stopwatch on the monotonic high-resolution counter.

#include <cstdint>

class _HighResTimer {
public:
    _HighResTimer();
    void Start();
    void Stop();
    // (stop - start) / frequency.
    double Seconds() const;
    double TicksToSeconds(int64_t ticks) const;

    int64_t m_nStart = 0;
    int64_t m_nStop = 0;
    int64_t m_nFrequency = 0;  // counts per second
};

namespace platform {
// The high-resolution counter value (also used to seed the simulator's noise).
int64_t QueryPerformanceCounter();
int64_t QueryPerformanceFrequency();
}  // namespace platform
