#include "platform/Clock.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace platform {
namespace {

// The fake clock, in milliseconds since 1970; negative when the real clock is used.
std::atomic<int64_t> g_fakeMillis{-1};
// Added to the real clock: a test clock that starts at a chosen moment and runs on.
std::atomic<int64_t> g_offsetMillis{0};
// The monotonic clock while the fake clock is frozen; negative before it was first frozen.
std::atomic<int64_t> g_fakeMonoMillis{-1};

int64_t RealMonotonicMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int64_t NowMillis() {
    const int64_t fake = g_fakeMillis.load(std::memory_order_relaxed);
    if (fake >= 0) return fake;
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() +
           g_offsetMillis.load(std::memory_order_relaxed);
}

// Minutes west of UTC of the zone's standard time at t. The header field never includes
// daylight saving: that is what the flag says, and a reader adds the hour back for it.
int16_t StandardMinutesWest(const std::tm& local) {
    if (local.tm_isdst <= 0) return static_cast<int16_t>(-local.tm_gmtoff / 60);
    // In daylight time the C library's standard offset of the zone (set by localtime's
    // reading of TZ) is the one to store.
    return static_cast<int16_t>(::timezone / 60);
}

}  // namespace

TimeB NowTimeB() {
    const int64_t ms = NowMillis();
    TimeB tb;
    tb.time = ms / 1000;
    tb.millitm = static_cast<uint16_t>(ms % 1000);
    const std::tm local = LocalTime(tb.time);
    tb.timezone = StandardMinutesWest(local);
    tb.dstflag = static_cast<int16_t>(local.tm_isdst > 0 ? 1 : 0);
    return tb;
}

int64_t NowSeconds() { return NowMillis() / 1000; }

int64_t MonotonicMillis() {
    if (g_fakeMillis.load(std::memory_order_relaxed) >= 0)
        return g_fakeMonoMillis.load(std::memory_order_relaxed);
    return RealMonotonicMillis();
}

std::tm LocalTime(int64_t t) {
    std::tm out{};
    const time_t tt = static_cast<time_t>(t);
    localtime_r(&tt, &out);
    return out;
}

std::tm LocalNow() { return LocalTime(NowSeconds()); }

void CTimeText(int64_t t, char out[26]) {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::tm tm = LocalTime(t);
    // Years past 9999 would not fit the fixed form; they never occur on a station clock.
    std::snprintf(out, 26, "%s %s %02d %02d:%02d:%02d %04d\n", kDays[tm.tm_wday % 7],
                  kMonths[tm.tm_mon % 12], tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  (tm.tm_year + 1900) % 10000);
}

void SetFakeTime(int64_t seconds, uint16_t millis) {
    // Frozen from the real monotonic reading on, so freezing is no jump of its own.
    if (g_fakeMillis.load(std::memory_order_relaxed) < 0)
        g_fakeMonoMillis.store(RealMonotonicMillis(), std::memory_order_relaxed);
    g_fakeMillis.store(seconds * 1000 + millis, std::memory_order_relaxed);
}

void AdvanceFakeTime(int64_t milliseconds) {
    g_fakeMillis.fetch_add(milliseconds, std::memory_order_relaxed);
    g_fakeMonoMillis.fetch_add(milliseconds, std::memory_order_relaxed);
}

void ClearFakeTime() {
    g_fakeMillis.store(-1, std::memory_order_relaxed);
    g_offsetMillis.store(0, std::memory_order_relaxed);
}

void SetRunningTime(int64_t seconds) {
    using namespace std::chrono;
    const int64_t real =
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    g_fakeMillis.store(-1, std::memory_order_relaxed);
    g_offsetMillis.store(seconds * 1000 - real, std::memory_order_relaxed);
}

bool StartTestClockFromEnvironment(int64_t* startSeconds) {
    const char* text = std::getenv(kTestClockVariable);
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    errno = 0;
    const long long seconds = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || seconds < 0) return false;
    SetRunningTime(seconds);
    if (startSeconds != nullptr) *startSeconds = seconds;
    return true;
}

bool IsFakeTime() {
    return g_fakeMillis.load(std::memory_order_relaxed) >= 0 ||
           g_offsetMillis.load(std::memory_order_relaxed) != 0;
}

}  // namespace platform
