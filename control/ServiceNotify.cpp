#include "control/ServiceNotify.h"

#include <systemd/sd-daemon.h>

namespace service {
namespace {

// The environment is left in place (unset_environment 0): a watchdog restart of the
// source or a later state change still reaches the manager.
void Send(const char* what, const std::string& status) {
    std::string message = what;
    if (!status.empty()) message += (message.empty() ? "STATUS=" : "\nSTATUS=") + status;
    if (message.empty()) return;
    sd_notify(0, message.c_str());
}

}  // namespace

void NotifyReady(const std::string& status) { Send("READY=1", status); }
void NotifyWatchdog(const std::string& status) { Send("WATCHDOG=1", status); }
void NotifyStatus(const std::string& status) { Send("", status); }
void NotifyStopping(const std::string& status) { Send("STOPPING=1", status); }

uint64_t WatchdogIntervalUs() {
    uint64_t period = 0;
    if (sd_watchdog_enabled(0, &period) <= 0) return 0;
    return period / 2;
}

}  // namespace service
