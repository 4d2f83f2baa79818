#pragma once
// The service manager's notification protocol (a datagram to $NOTIFY_SOCKET): READY once
// set-up is done, WATCHDOG while the run is healthy, STATUS with a one-line summary and
// STOPPING on an orderly end. Without NOTIFY_SOCKET every call does nothing, so a run by
// hand behaves as before. Main thread only.

#include <cstdint>
#include <string>

namespace service {

void NotifyReady(const std::string& status);
void NotifyWatchdog(const std::string& status);
void NotifyStatus(const std::string& status);
void NotifyStopping(const std::string& status);

// How often WATCHDOG is due, in microseconds: half the period the manager asked for in
// WATCHDOG_USEC (for this process, when WATCHDOG_PID is set), so one late beat is not yet
// a kill. 0 when the manager watches nothing: then no WATCHDOG is sent at all.
uint64_t WatchdogIntervalUs();

}  // namespace service
