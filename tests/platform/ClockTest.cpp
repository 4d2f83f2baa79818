#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "platform/Clock.h"

namespace {

// Runs the clock tests in UTC so the expected texts do not depend on the machine's zone.
class ClockTest : public ::testing::Test {
protected:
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

    platform::AdvanceFakeTime(1000);
    now = platform::LocalNow();
    EXPECT_EQ(now.tm_hour, 0);
    EXPECT_EQ(now.tm_yday, 123);
}

TEST_F(ClockTest, CalendarTextHasTheFixedForm) {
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
    ASSERT_TRUE(platform::StartTestClockFromEnvironment(&start));
    EXPECT_EQ(start, 1714694399);
    const int64_t now = platform::NowSeconds();
    EXPECT_GE(now, 1714694399);
    EXPECT_LE(now, 1714694399 + 60);
    EXPECT_TRUE(platform::IsFakeTime());
    platform::ClearFakeTime();
    for (const char* bad : {"", "12x", "-5", "soon"}) {
        setenv(platform::kTestClockVariable, bad, 1);
        EXPECT_FALSE(platform::StartTestClockFromEnvironment()) << bad;
        EXPECT_FALSE(platform::IsFakeTime()) << bad;
    }
    unsetenv(platform::kTestClockVariable);
}

}  // namespace
