/*
 * Checks the platform clock against a fake time that tests set, advance and clear, and against a
 * test clock started from an environment variable. It also checks the calendar text, the zone
 * fields of a TimeB reading, and ClockStepWatch, which compares wall and monotonic readings to
 * tell a clock step from time passing. The fixture fixes TZ for each test and clears fake time
 * afterwards, so no fake moment leaks into the next test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/ClockStep.h"

namespace {

// Runs the clock tests in UTC so the expected texts do not depend on the machine's zone.
class ClockTest : public ::testing::Test {
protected:
    // setenv alone does not change the zone the C library uses; tzset makes it reread TZ before
    // the first reading.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override { platform::ClearFakeTime(); }
};

TEST_F(ClockTest, FakeTimeDrivesEveryReading) {
    // 2024-05-02 23:59:59.250 UTC (day 123 of a leap year).
    platform::SetFakeTime(1714694399, 250);
    const platform::TimeB tb = platform::NowTimeB();
    EXPECT_EQ(tb.time, 1714694399);
    EXPECT_EQ(tb.millitm, 250);
    EXPECT_EQ(tb.timezone, 0);
    EXPECT_EQ(platform::NowSeconds(), 1714694399);
    std::tm now = platform::LocalNow();
    EXPECT_EQ(now.tm_hour, 23);
    EXPECT_EQ(now.tm_yday, 122);

    // Advancing by 1000 ms takes 23:59:59.250 to 00:00:00.250 of the next day, so the hour and the
    // day of the year both roll over.
    platform::AdvanceFakeTime(1000);
    now = platform::LocalNow();
    EXPECT_EQ(now.tm_hour, 0);
    EXPECT_EQ(now.tm_yday, 123);
}

TEST_F(ClockTest, CalendarTextHasTheFixedForm) {
    // 24 characters of text, the newline and the terminating NUL fill the 26 bytes, so strlen is
    // 25.
    char text[26];
    platform::CTimeText(315626635, text);  // 1980-01-02 02:03:55 UTC
    EXPECT_STREQ(text, "Wed Jan 02 02:03:55 1980\n");
    EXPECT_EQ(std::strlen(text), 25u);
}

// The zone field is the standard-time offset whatever the season; only the flag shows
// daylight saving. Southern and northern zones, each in summer and winter.
TEST_F(ClockTest, ZoneFieldIsTheStandardOffsetInEverySeason) {
    struct Case {
        const char* tz;
        int64_t utc;
        // Minutes west of UTC: a zone ten hours east gives -600, one five hours west gives 300.
        int16_t minutesWest;
        bool dst;
    };
    const Case cases[] = {
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1768435200, -600, true},   // 2026-01-15, Sydney summer
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", 1784073600, -600, false},  // 2026-07-15
        {"EST5EDT,M3.2.0,M11.1.0", 1720000000, 300, true},          // 2024-07-03
        {"EST5EDT,M3.2.0,M11.1.0", 1705000000, 300, false},         // 2024-01-11
        {"UTC", 1720000000, 0, false},
    };
    for (const Case& c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        platform::SetFakeTime(c.utc);
        const platform::TimeB tb = platform::NowTimeB();
        EXPECT_EQ(tb.timezone, c.minutesWest) << c.tz << " at " << c.utc;
        EXPECT_EQ(tb.dstflag != 0, c.dst) << c.tz << " at " << c.utc;
    }
}

TEST_F(ClockTest, RunningTestClockStartsAtTheGivenMomentAndRuns) {
    setenv(platform::kTestClockVariable, "1714694399", 1);
    int64_t start = 0;
    // The clock runs from the parsed moment rather than staying frozen, so a reading is checked
    // only against a window of 60 seconds after it.
    ASSERT_TRUE(platform::StartTestClockFromEnvironment(&start));
    EXPECT_EQ(start, 1714694399);
    const int64_t now = platform::NowSeconds();
    EXPECT_GE(now, 1714694399);
    EXPECT_LE(now, 1714694399 + 60);
    EXPECT_TRUE(platform::IsFakeTime());
    // Clearing first means each IsFakeTime check below sees only what the bad value did.
    platform::ClearFakeTime();
    // An empty value, trailing text, a negative number and a word must each be refused and leave
    // the real clock in use.
    for (const char* bad : {"", "12x", "-5", "soon"}) {
        setenv(platform::kTestClockVariable, bad, 1);
        EXPECT_FALSE(platform::StartTestClockFromEnvironment()) << bad;
        EXPECT_FALSE(platform::IsFakeTime()) << bad;
    }
    // Removing the variable keeps later tests from starting a test clock by accident.
    unsetenv(platform::kTestClockVariable);
}

// Readings of (wall, monotonic) in milliseconds, one after the other, and which of them
// must be reported as a step (with its size).
TEST(ClockStepWatch, TellsStepsFromTimePassing) {
    struct Reading {
        int64_t wall, mono;
        int64_t step;  // 0: none
    };
    struct Case {
        const char* label;
        std::vector<Reading> readings;
    };
    const int64_t t0 = 1797163200000;  // 2026-12-13 12:00 UTC
    // A wall change that differs from the monotonic change by 4999 ms is not a step. After a step,
    // the new reading becomes the reference, so the reading after it is time passing again.
    const Case cases[] = {
        {"time passing, a pause of a minute between readings",
         {{t0, 0, 0}, {t0 + 1000, 1000, 0}, {t0 + 61000, 61000, 0}}},
        {"drift and slewing within the threshold, either way",
         {{t0, 0, 0}, {t0 + 1000 + 4999, 1000, 0}, {t0 + 2000, 2000, 0}}},
        {"back one hour, reported once, then time passes from the new reading",
         {{t0, 0, 0}, {t0 + 1000 - 3600000, 1000, -3600000}, {t0 + 2000 - 3600000, 2000, 0}}},
        {"forward three days, then back again",
         {{t0, 0, 0}, {t0 + 1000 + 259200000, 1000, 259200000}, {t0 + 2000, 2000, -259200000}}},
        {"the first reading is only the reference", {{t0 - 86400000, 5, 0}, {t0, 6, 86400000 - 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        platform::ClockStepWatch watch;
        for (size_t i = 0; i < c.readings.size(); ++i) {
            const Reading& r = c.readings[i];
            platform::ClockStep step;
            const bool stepped = watch.Observe(r.wall, r.mono, &step);
            EXPECT_EQ(stepped, r.step != 0) << "reading " << i;
            if (stepped) {
                // toMillis is the wall reading at which the step was seen.
                EXPECT_EQ(step.toMillis, r.wall);
                EXPECT_EQ(step.SizeMillis(), r.step) << "reading " << i;
            }
        }
    }
}

TEST(ClockStepWatch, SizeTextNamesTheLargestUnitFirst) {
    // The texts are rounded to the nearest second, and the sign is dropped. For example, -59999 ms
    // rounds to 60 s and is shown as "1 min 00 s", while 12499 ms rounds down to "12 s".
    const std::pair<int64_t, const char*> cases[] = {
        {-3600000, "1 h 00 min 00 s"},
        {259200000 + 61000, "3 d 0 h 01 min 01 s"},
        {12499, "12 s"},
        {-59999, "1 min 00 s"},
        {-125000, "2 min 05 s"},
    };
    for (const auto& [millis, text] : cases) {
        char out[48];
        platform::StepSizeText(millis, out, sizeof out);
        EXPECT_STREQ(out, text);
    }
}

// The frozen test clock has a monotonic clock of its own: advancing moves both (time
// passing), setting another moment moves only the wall clock (a step).
TEST_F(ClockTest, FrozenClockSetsAreStepsAndAdvancesAreNot) {
    platform::SetFakeTime(1714694399);
    const int64_t mono = platform::MonotonicMillis();
    platform::ClockStepWatch watch;
    EXPECT_FALSE(
        watch.Observe(platform::NowSeconds() * 1000, platform::MonotonicMillis(), nullptr));
    platform::AdvanceFakeTime(60000);
    EXPECT_EQ(platform::MonotonicMillis(), mono + 60000);
    EXPECT_FALSE(
        watch.Observe(platform::NowSeconds() * 1000, platform::MonotonicMillis(), nullptr));
    // The monotonic clock keeps the 60 s advance, while the wall clock moves back 3600 s and drops
    // that advance. The step is therefore -3600000 - 60000 = -3660000 ms.
    platform::SetFakeTime(1714694399 - 3600);
    EXPECT_EQ(platform::MonotonicMillis(), mono + 60000);
    platform::ClockStep step;
    ASSERT_TRUE(watch.Observe(platform::NowSeconds() * 1000, platform::MonotonicMillis(), &step));
    EXPECT_EQ(step.SizeMillis(), -3660000);
}

}  // namespace
