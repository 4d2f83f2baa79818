#pragma once
// The one clock seam. Every reading of wall-clock time in the program goes through here,
// so tests can set any date and time (a day change, a schedule window) without waiting.
// Local time follows the process's time zone (TZ), as the C library's localtime does.

#include <cstdint>
#include <ctime>

namespace platform {

// Seconds since 1970 with milliseconds, minutes west of UTC and the daylight flag: the
// four fields of a basic data-block header.
struct TimeB {
    int64_t time = 0;  // seconds since 1970-01-01 00:00 UTC
    uint16_t millitm = 0;
    int16_t timezone = 0;  // minutes west of UTC of the zone's standard time
    int16_t dstflag = 0;   // non-zero in daylight-saving time
};

// Current time with milliseconds (also filling the zone and daylight fields).
TimeB NowTimeB();
// Current calendar time, seconds since 1970.
int64_t NowSeconds();
// A clock that only runs forward at a steady rate (milliseconds from an arbitrary start),
// never set: what the wall clock is compared with to see that it was stepped.
int64_t MonotonicMillis();
// Local broken-down time of t.
std::tm LocalTime(int64_t t);
// Local broken-down time now.
std::tm LocalNow();
// The 24-character calendar text of t followed by "\n" and a terminator (26 bytes):
// "Wed Jan 02 02:03:55 1980\n": the day of the month in two digits.
void CTimeText(int64_t t, char out[26]);

// ---- test seam --------------------------------------------------------------------
// Freezes the clock at the given moment (UTC seconds and milliseconds). Clock readings
// then return it until it is advanced or released. The monotonic clock freezes with it
// and moves only with AdvanceFakeTime: setting another moment is a step of the wall
// clock, as a time service makes it.
void SetFakeTime(int64_t seconds, uint16_t millis = 0);
// Time passing: the wall clock and the monotonic clock move on together.
void AdvanceFakeTime(int64_t milliseconds);
// Sets the clock to the given moment (UTC seconds) and lets it run on at real speed; the
// monotonic clock is the real one, so setting it again is a step.
void SetRunningTime(int64_t seconds);
// Returns to the real clock.
void ClearFakeTime();
bool IsFakeTime();

// The program's test clock: when the environment variable holds UTC seconds since 1970,
// the clock starts there and runs on (SetRunningTime). True, with the moment, when it was
// set; a missing or malformed value leaves the real clock. Never set on a station.
inline constexpr const char* kTestClockVariable = "RADAR_ACQ_TEST_CLOCK";
bool StartTestClockFromEnvironment(int64_t* startSeconds = nullptr);

}  // namespace platform
