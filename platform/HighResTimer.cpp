/*
 * Times with steady_clock nanoseconds as ticks, so the frequency is fixed at 1e9. Seconds divides
 * the Stop minus Start difference by it, so Start and Stop must both be called first.
 */
#include "platform/HighResTimer.h"

#include <chrono>

namespace platform {

int64_t QueryPerformanceCounter() {
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t QueryPerformanceFrequency() { return 1000000000; }

}  // namespace platform

_HighResTimer::_HighResTimer() : m_nFrequency(platform::QueryPerformanceFrequency()) {}

void _HighResTimer::Start() { m_nStart = platform::QueryPerformanceCounter(); }

void _HighResTimer::Stop() { m_nStop = platform::QueryPerformanceCounter(); }

double _HighResTimer::Seconds() const { return TicksToSeconds(m_nStop - m_nStart); }

double _HighResTimer::TicksToSeconds(int64_t ticks) const {
    // e.g. 1500000000 ticks / 1e9 = 1.5 s.
    return static_cast<double>(ticks) / static_cast<double>(m_nFrequency);
}
