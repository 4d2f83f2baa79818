#include "control/DailyWindow.h"

#include <cstdio>
#include <ctime>

#include "config/ExpParam.h"
#include "platform/Clock.h"

_DailyWindow::_DailyWindow(bool inForce, int beginHour, int beginMinute, int endHour, int endMinute)
    : m_bInForce(inForce),
      m_nBeginHour(beginHour),
      m_nBeginMinute(beginMinute),
      m_nEndHour(endHour),
      m_nEndMinute(endMinute) {}

_DailyWindow _DailyWindow::Of(const _GPParam& gp) {
    return _DailyWindow(gp.m_bBeginOnStart != 0, gp.m_tBeginTime.tm_hour, gp.m_tBeginTime.tm_min,
                        gp.m_tEndTime.tm_hour, gp.m_tEndTime.tm_min);
}

bool _DailyWindow::IsStartTime() const {
    if (!m_bInForce) return true;

    const std::tm now = platform::LocalNow();
    const int beginHour = m_nBeginHour;
    const int beginMinute = m_nBeginMinute;
    const int endHour = m_nEndHour;
    const int endMinute = m_nEndMinute;
    const int hour = now.tm_hour;
    const int minute = now.tm_min;

    std::printf("The system will start at %2d:%2d, currently it is %2d:%2d\n", beginHour,
                beginMinute, hour, minute);

    const bool wholeDay = beginHour == endHour && beginMinute == endMinute;
    // Across midnight: 22:00 to 06:00, and 22:30 to 22:10 (which opens again in its end
    // hour).
    const bool acrossMidnight =
        beginHour > endHour || (beginHour == endHour && beginMinute > endMinute);
    bool inWindow;
    if (wholeDay) {
        inWindow = true;
    } else if (acrossMidnight) {
        // Outside only when both after the end and before the begin.
        inWindow = !(hour < beginHour && hour > endHour);
    } else {
        inWindow = hour >= beginHour && hour <= endHour;
    }
    // The window ends at the end time, not at the end of the end hour: a start in the end
    // hour at or after the end minute would otherwise run until that time the next day.
    if (!wholeDay && hour == endHour && minute >= endMinute &&
        !(acrossMidnight && hour == beginHour && minute >= beginMinute))
        inWindow = false;
    if (!inWindow) return false;

    // The begin minute holds only in the begin hour: with a window 08:31 to 11:00 a test at
    // 08:20 fails, while one at 09:21 (a restart inside the window) starts at once instead
    // of losing the time until 09:31. A whole-day window has no begin to wait for, and a
    // window across midnight that ends in its begin hour (22:30 to 22:10) is still open at
    // 22:05.
    const bool beforeEndInBeginHour = acrossMidnight && hour == endHour && minute < endMinute;
    if (!wholeDay && hour == beginHour && minute < beginMinute && !beforeEndInBeginHour)
        return false;

    std::printf("Acquiring data right now!\n");
    return true;
}

void _DailyWindow::FixEnd(int64_t nowSeconds) {
    const std::tm local = platform::LocalTime(nowSeconds);
    m_nEnd = nowSeconds - local.tm_sec + int64_t{m_nEndHour - local.tm_hour} * 3600 +
             int64_t{m_nEndMinute - local.tm_min} * 60;
    if (m_nEndHour < local.tm_hour || (m_nEndHour == local.tm_hour && m_nEndMinute <= local.tm_min))
        m_nEnd += 86400;  // the end time of day has passed: the window ends tomorrow
    m_bEnded = false;
}

bool _DailyWindow::EndReached(int64_t nowSeconds) {
    if (!m_bEnded && m_bInForce && m_nEnd < nowSeconds) m_bEnded = true;
    return m_bEnded;
}
