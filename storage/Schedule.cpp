// The daily acquisition window of the data writer: the start-time test, run on the main
// thread before the source is first started, and the end of the window, asked after every
// block on the delivering thread whether or not that block is stored.

#include <cstdio>

#include "config/ExpParam.h"
#include "platform/Clock.h"
#include "storage/DataWriter.h"

bool _DataWriter::IsStartTime() {
    // Without a parameter record there is no schedule to hold the start to.
    if (m_pGPParam == nullptr || !m_pGPParam->m_bBeginOnStart) return true;

    m_tNow = platform::LocalNow();
    const int beginHour = m_pGPParam->m_tBeginTime.tm_hour;
    const int beginMinute = m_pGPParam->m_tBeginTime.tm_min;
    const int endHour = m_pGPParam->m_tEndTime.tm_hour;
    const int endMinute = m_pGPParam->m_tEndTime.tm_min;
    const int hour = m_tNow.tm_hour;
    const int minute = m_tNow.tm_min;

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

bool _DataWriter::EndOfWindowReached() {
    if (!m_bEndOfSchedule && m_pGPParam != nullptr && m_pGPParam->m_bBeginOnStart &&
        m_nEndTime < platform::NowSeconds())
        m_bEndOfSchedule = true;
    return m_bEndOfSchedule;
}
