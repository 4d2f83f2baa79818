#include <gtest/gtest.h>

#include <cstdio>

#include "platform/Clock.h"
#include "platform/HighResTimer.h"
#include "platform/System.h"

namespace {

TEST(HighResTimer, ConvertsTicksWithItsFrequency) {
    _HighResTimer t;
    ASSERT_GT(t.m_nFrequency, 0);
    EXPECT_EQ(t.m_nStart, 0);
    EXPECT_EQ(t.m_nStop, 0);
    t.m_nStart = 1000;
    t.m_nStop = 1000 + 3 * t.m_nFrequency / 2;
    EXPECT_DOUBLE_EQ(t.Seconds(), 1.5);
    EXPECT_DOUBLE_EQ(t.TicksToSeconds(-t.m_nFrequency), -1.0);
}

TEST(HighResTimer, MeasuresASleep) {
    _HighResTimer t;
    t.Start();
    platform::SleepMs(20);
    t.Stop();
    // Only the lower bound: a loaded machine may sleep longer, never shorter.
    EXPECT_GE(t.Seconds(), 0.019);
    EXPECT_GE(platform::QueryPerformanceCounter(), t.m_nStop);
}

TEST(System, KeyWaitReturnsWithoutATerminal) {
    // An unattended run has no console: the wait must not block.
    ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
    platform::WaitForKey();
    SUCCEED();
}

TEST(Clock, FakeTimeCanBeReleased) {
    platform::SetFakeTime(1000, 999);
    EXPECT_TRUE(platform::IsFakeTime());
    platform::AdvanceFakeTime(1);
    EXPECT_EQ(platform::NowSeconds(), 1001);
    EXPECT_EQ(platform::NowTimeB().millitm, 0);
    platform::ClearFakeTime();
    EXPECT_FALSE(platform::IsFakeTime());
    // Back on the real clock: well after the fake moment.
    EXPECT_GT(platform::NowSeconds(), 1600000000);
}

}  // namespace
