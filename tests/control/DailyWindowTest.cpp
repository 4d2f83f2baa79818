// The daily window: the start-time test (from the begin to the end time, also across
// midnight, the begin minute held in the begin hour only, the message printed at every
// try) and the end of a run's window (the next end time of day, passed only after it).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "config/ExpParam.h"
#include "control/DailyWindow.h"
#include "platform/Clock.h"

namespace {

// Seconds of 2024-05-02 hh:mm UTC.
int64_t At(int hour, int minute) { return 1714608000 + hour * 3600 + minute * 60; }

struct DailyWindowTest : ::testing::Test {
    _GPParam gp;

    void SetUp() override {
        setenv("TZ", "UTC0", 1);
        tzset();
        gp.m_bBeginOnStart = 1;
    }
    void TearDown() override { platform::ClearFakeTime(); }

    bool TestAt(int hour, int minute, std::string* out = nullptr) {
        platform::SetFakeTime(At(hour, minute));
        ::testing::internal::CaptureStdout();
        const bool start = _DailyWindow::Of(gp).IsStartTime();
        const std::string text = ::testing::internal::GetCapturedStdout();
        if (out != nullptr) *out = text;
        return start;
    }
};

TEST_F(DailyWindowTest, WindowRunsFromTheBeginToTheEndTimeAndWrapsAcrossMidnight) {
    struct Case {
        int beginHour, beginMinute, endHour, endMinute, nowHour, nowMinute;
        bool starts;
    };
    const Case cases[] = {
        {8, 0, 18, 0, 7, 0, false},
        {8, 0, 18, 0, 8, 0, true},
        {8, 0, 18, 30, 18, 29, true},
        {8, 0, 18, 30, 18, 30, false},
        {8, 0, 18, 59, 19, 0, false},
        {22, 0, 6, 0, 23, 0, true},
        {22, 0, 6, 0, 3, 0, true},
        {22, 0, 6, 0, 12, 0, false},
        {22, 0, 6, 0, 21, 59, false},
        {22, 0, 6, 0, 7, 0, false},
        // After the end time of the end hour: outside (it used to start and run ~23.5 h).
        {22, 0, 6, 0, 6, 30, false},
        {22, 0, 6, 0, 6, 0, false},
        {22, 0, 6, 45, 6, 30, true},
        // Within one hour; and across midnight within one hour (open again at the begin).
        {10, 0, 10, 20, 10, 10, true},
        {10, 0, 10, 20, 10, 20, false},
        {22, 30, 22, 10, 22, 40, true},
        {22, 30, 22, 10, 22, 20, false},
        {22, 30, 22, 10, 3, 45, true},
        // The same begin and end time: the whole day.
        {0, 0, 0, 0, 13, 5, true},
        // The begin minute holds in the begin hour only: a restart later in the window
        // starts at once.
        {10, 30, 12, 59, 10, 29, false},
        {10, 30, 12, 59, 10, 30, true},
        {10, 30, 12, 59, 11, 5, true},
        {10, 30, 12, 59, 11, 30, true},
        {8, 31, 11, 0, 9, 21, true},
        {8, 31, 11, 0, 8, 20, false},
        {8, 31, 11, 0, 10, 59, true},
        {8, 31, 11, 0, 11, 0, false},
        // Across midnight the begin hour is the only one held to the minute.
        {22, 30, 6, 0, 22, 10, false},
        {22, 30, 6, 0, 23, 5, true},
        {22, 30, 6, 0, 0, 5, true},
        {22, 30, 22, 10, 22, 5, true},
        // A whole day whose begin is not on the hour: no gap in the begin hour.
        {8, 31, 8, 31, 8, 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.beginHour << ":" << c.beginMinute << "-" << c.endHour << ":"
                     << c.endMinute << " at " << c.nowHour << ":" << c.nowMinute);
        gp.m_tBeginTime.tm_hour = c.beginHour;
        gp.m_tBeginTime.tm_min = c.beginMinute;
        gp.m_tEndTime.tm_hour = c.endHour;
        gp.m_tEndTime.tm_min = c.endMinute;
        std::string out;
        EXPECT_EQ(TestAt(c.nowHour, c.nowMinute, &out), c.starts);
        EXPECT_EQ(out.find("Acquiring data right now!\n") != std::string::npos, c.starts) << out;
    }
}

TEST_F(DailyWindowTest, EveryTryPrintsBothTimesRightAlignedInTwoPlaces) {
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

TEST_F(DailyWindowTest, WithoutScheduleStartsAtOnceAndSilently) {
    gp.m_bBeginOnStart = 0;
    gp.m_tBeginTime.tm_hour = 8;
    gp.m_tEndTime.tm_hour = 9;
    std::string out;
    EXPECT_TRUE(TestAt(3, 0, &out));
    EXPECT_EQ(out, "");
}

TEST_F(DailyWindowTest, WindowEndsAtTheNextEndTimeOfDay) {
    struct Case {
        const char* label;
        int64_t start;
        int64_t end;
    };
    const int64_t nextDay = 24 * 3600;
    const Case cases[] = {
        {"started after the end time: next day", At(10, 30) + 20, nextDay + At(9, 45)},
        {"started before the end time: same day", At(9, 0) + 20, At(9, 45)},
        {"started in the end minute: next day", At(9, 45) + 20, nextDay + At(9, 45)},
        {"started in the minute before the end: ends at the end time", At(9, 44) + 59, At(9, 45)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        _DailyWindow window(true, 8, 0, 9, 45);
        window.FixEnd(c.start);
        EXPECT_EQ(window.End(), c.end);
    }
}

TEST_F(DailyWindowTest, EndIsReachedOnlyAfterTheEndAndStaysReached) {
    for (const bool inForce : {false, true}) {
        SCOPED_TRACE(inForce ? "begin on start" : "no schedule");
        _DailyWindow window(inForce, 8, 0, 11, 0);
        window.FixEnd(At(10, 0));
        EXPECT_FALSE(window.EndReached(At(11, 0)));  // exactly the end: not after it
        EXPECT_EQ(window.EndReached(At(11, 0) + 1), inForce);
        // A clock stepped back behind the end does not reopen the window.
        EXPECT_EQ(window.EndReached(At(10, 0)), inForce);
        EXPECT_EQ(window.Ended(), inForce);
    }
}

}  // namespace
