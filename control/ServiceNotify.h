#pragma once
// The service manager's notification protocol (a datagram to $NOTIFY_SOCKET): READY once
// set-up is done, WATCHDOG while the run is healthy, STATUS with a one-line summary and
// STOPPING on an orderly end. Without NOTIFY_SOCKET every call does nothing, so a run by
// hand behaves as before. Main thread only.

#include <string>

namespace service {

void NotifyReady(const std::string& status);
void NotifyWatchdog(const std::string& status);
void NotifyStatus(const std::string& status);
void NotifyStopping(const std::string& status);

}  // namespace service
