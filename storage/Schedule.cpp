// The daily start-time test of the data writer. Runs on the main thread before the source
// is first started; the end of the window is the block writer's business (m_bEndOfSchedule).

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
    const int endHour = m_pGPParam->m_tEndTime.tm_hour;  // the end minute takes no part here
    const int hour = m_tNow.tm_hour;
    const int minute = m_tNow.tm_min;

    std::printf("The system will start at %2d:%2d, currently it is %2d:%2d\n", beginHour,
                beginMinute, hour, minute);

    bool inWindow;
    if (beginHour <= endHour) {
        inWindow = hour >= beginHour && hour <= endHour;
    } else {
        // Across midnight: outside only when both after the end and before the begin.
        inWindow = !(hour < beginHour && hour > endHour);
    }
    if (!inWindow) return false;

    // The begin minute holds in every hour of the window: with a begin at 10:30 a test at
    // 11:05 fails and the start comes at 11:30.
    if (minute < beginMinute) return false;

    std::printf("Acquiring data right now!\n");
    return true;
}
