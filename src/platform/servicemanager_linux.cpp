#include "platform/servicemanager.h"

#include <cstdlib>

#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>

namespace ServiceManager {

bool supervised()
{
    const char *socket = std::getenv("NOTIFY_SOCKET");
    return socket && *socket;
}

bool notify(const char *state) { return supervised() && sd_notify(0, state) > 0; }

std::uint64_t watchdogIntervalUs()
{
    std::uint64_t usec = 0;
    return sd_watchdog_enabled(0, &usec) > 0 ? usec : 0;
}

bool journalAttached()
{
    const char *stream = std::getenv("JOURNAL_STREAM");
    return stream && *stream;
}

void journal(int priority, const std::string &message, const char *file, int line)
{
    // The message goes as data of its own: a line may hold '%' and must not be read as a format.
    sd_journal_send("MESSAGE=%s", message.c_str(), "PRIORITY=%i", priority, "CODE_FILE=%s", file ? file : "",
                    "CODE_LINE=%i", line, "SYSLOG_IDENTIFIER=kestrelon", nullptr);
}

} // namespace ServiceManager
