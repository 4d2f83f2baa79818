// The daily start-time test: hour window (also across midnight), the begin minute in every
// hour of the window, and the message printed at every try.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "config/ExpParam.h"
#include "platform/Clock.h"
#include "storage/DataWriter.h"

namespace {

// Seconds of 2024-05-02 hh:mm UTC.
int64_t At(int hour, int minute) { return 1714608000 + hour * 3600 + minute * 60; }

// Fixture that runs _DataWriter::IsStartTime against a _GPParam that the writer points at. Each
// test sets the begin and end fields on gp, then calls TestAt.
struct ScheduleTest : ::testing::Test {
    _GPParam gp;
    _DataWriter writer;

    // TZ is forced to UTC so that the seconds from At(hour, minute) convert back to exactly that
    // hour and minute. With a local zone every case would shift. m_bBeginOnStart = 1 turns the
    // schedule on for every test except the one that clears it.
    void SetUp() override {
        setenv("TZ", "UTC0", 1);
        tzset();
        writer.m_pGPParam = &gp;
        gp.m_bBeginOnStart = 1;
    }
    // The fake time is cleared and the writer's pointer is dropped, because gp dies with the
    // fixture.
    void TearDown() override {
        platform::ClearFakeTime();
        writer.m_pGPParam = nullptr;
    }

    // Fixes the clock at hour:minute and returns IsStartTime's answer. Stdout is captured around
    // that one call only, so out holds the text of this try alone.
    bool TestAt(int hour, int minute, std::string* out = nullptr) {
        platform::SetFakeTime(At(hour, minute));
        ::testing::internal::CaptureStdout();
        const bool start = writer.IsStartTime();
        const std::string text = ::testing::internal::GetCapturedStdout();
        if (out != nullptr) *out = text;
        return start;
    }
};

// Each case gives a begin time, an end hour and a time of day. For example, begin 22:00 with end
// hour 6 starts at 3:00 and 6:00 but not at 12:00 or 21:59.
TEST_F(ScheduleTest, HourWindowIncludesBothEndsAndWrapsAcrossMidnight) {
    struct Case {
        int beginHour, beginMinute, endHour, nowHour, nowMinute;
        bool starts;
    };
    const Case cases[] = {
        {8, 0, 18, 7, 0, false},   {8, 0, 18, 8, 0, true},    {8, 0, 18, 18, 0, true},
        {8, 0, 18, 18, 59, true},  {8, 0, 18, 19, 0, false},  {22, 0, 6, 23, 0, true},
        {22, 0, 6, 3, 0, true},    {22, 0, 6, 6, 0, true},    {22, 0, 6, 12, 0, false},
        {22, 0, 6, 21, 59, false}, {22, 0, 6, 7, 0, false},
        // The begin minute holds in every hour of the window.
        {10, 30, 12, 10, 29, false}, {10, 30, 12, 10, 30, true}, {10, 30, 12, 11, 5, false},
        {10, 30, 12, 11, 30, true},
    };
    // In the minute cases, begin 10:30 with end hour 12 starts at 11:30 but not at 11:05: minute 5
    // is below the begin minute 30 in that hour too.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.beginHour << ":" << c.beginMinute << "-"
                                          << c.endHour << " at " << c.nowHour << ":"
                                          << c.nowMinute);
        gp.m_tBeginTime.tm_hour = c.beginHour;
        gp.m_tBeginTime.tm_min = c.beginMinute;
        gp.m_tEndTime.tm_hour = c.endHour;
        // With the end minute fixed at 59, only the end hour decides, so 8-18 still starts at
        // 18:59.
        gp.m_tEndTime.tm_min = 59;  // the end minute takes no part
        std::string out;
        EXPECT_EQ(TestAt(c.nowHour, c.nowMinute, &out), c.starts);
        EXPECT_EQ(out.find("Acquiring data right now!\n") != std::string::npos, c.starts) << out;
        // IsStartTime leaves the current broken-down time in writer.m_tNow, and its hour must be
        // the faked one.
        EXPECT_EQ(writer.m_tNow.tm_hour, c.nowHour);
    }
}

// Hour and minute are padded to width two, so 8:05 prints as " 8: 5".
TEST_F(ScheduleTest, EveryTryPrintsBothTimesRightAlignedInTwoPlaces) {
    gp.m_tBeginTime.tm_hour = 8;
    gp.m_tBeginTime.tm_min = 5;
    gp.m_tEndTime.tm_hour = 18;
    std::string out;
    EXPECT_FALSE(TestAt(7, 3, &out));
    EXPECT_EQ(out, "The system will start at  8: 5, currently it is  7: 3\n");
    EXPECT_TRUE(TestAt(12, 45, &out));
    EXPECT_EQ(out,
              "The system will start at  8: 5, currently it is 12:45\n"
              "Acquiring data right now!\n");
}

// With m_bBeginOnStart cleared, 3:00 starts even though it lies outside 8-9, and nothing is
// printed.
TEST_F(ScheduleTest, WithoutScheduleStartsAtOnceAndSilently) {
    gp.m_bBeginOnStart = 0;
    gp.m_tBeginTime.tm_hour = 8;
    gp.m_tEndTime.tm_hour = 9;
    std::string out;
    EXPECT_TRUE(TestAt(3, 0, &out));
    EXPECT_EQ(out, "");
}

}  // namespace
