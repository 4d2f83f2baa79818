/*
 * Thin wrappers over POSIX scheduling, sleep and terminal calls; the two priority calls return 0
 * or an error number.
 */
#include "platform/System.h"

#include <pthread.h>
#include <sched.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace platform {

int SetProcessRealtimePriority() {
    // Round-robin real-time scheduling for the whole process (threads created later
    // inherit it). Fails with EPERM unless the process may use real-time priorities.
    sched_param sp{};
    // The lowest round-robin priority lifts the process out of normal time-sharing while staying
    // below threads raised by SetThreadTimeCriticalPriority.
    sp.sched_priority = sched_get_priority_min(SCHED_RR);
    return sched_setscheduler(0, SCHED_RR, &sp) == 0 ? 0 : errno;
}

int SetThreadTimeCriticalPriority() {
    sched_param sp{};
    sp.sched_priority = sched_get_priority_max(SCHED_RR);
    // pthread_setschedparam returns the error number itself instead of setting errno.
    return pthread_setschedparam(pthread_self(), SCHED_RR, &sp);
}

void SleepMs(uint32_t milliseconds) {
    timespec ts{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
    // nanosleep writes the time left into ts, so an interrupted sleep resumes only for the
    // remainder; e.g. 1500 ms is 1 s plus 500000000 ns.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void WaitForKey() {
    if (!isatty(STDIN_FILENO)) return;
    termios saved{};
    if (tcgetattr(STDIN_FILENO, &saved) != 0) return;
    termios raw = saved;
    // Non-canonical mode with VMIN 1 and VTIME 0 makes read return after one byte, without waiting
    // for Enter.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    char c = 0;
    [[maybe_unused]] ssize_t n = read(STDIN_FILENO, &c, 1);
    // The saved settings are restored whether or not read succeeded.
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
}

}  // namespace platform
