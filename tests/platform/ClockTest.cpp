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

TEST_F(ClockTest, ZoneFieldsFollowTheLocalZone) {
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    tzset();
    platform::SetFakeTime(1720000000);  // July: daylight time, UTC-4
    const platform::TimeB tb = platform::NowTimeB();
    EXPECT_EQ(tb.timezone, 240);
    EXPECT_NE(tb.dstflag, 0);
}

}  // namespace
