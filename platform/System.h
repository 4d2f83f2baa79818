#pragma once
// Process services: priorities, sleeping, the console key wait.

#include <cstdint>

namespace platform {

// Real-time scheduling for the process's threads. On Linux this needs CAP_SYS_NICE (or an
// rtprio limit); without it the call fails and the caller ignores the result.
int SetProcessRealtimePriority();
// Highest priority for the calling thread (same rule).
int SetThreadTimeCriticalPriority();

void SleepMs(uint32_t milliseconds);

// Waits for one key press without echo so a person at the console can read a message.
// Returns at once when standard input is not a terminal: an unattended run never hangs.
void WaitForKey();

}  // namespace platform
