#pragma once

#include <cstdint>
#include <string>

// The service manager that started the program, when one did: it waits for the program's word that it is
// ready, expects proof of life within its watchdog time, and keeps the program's log.
namespace ServiceManager {
// A service manager listens for this process's notifications.
bool supervised();
// Sends one notification ("READY=1", "WATCHDOG=1", "STOPPING=1"); false when nobody listens or it failed.
bool notify(const char *state);
// How often the manager expects proof of life, in microseconds; 0 when it does not watch this process.
std::uint64_t watchdogIntervalUs();

// The program's standard output and error go to the system journal, where the operator reads the service's log.
bool journalAttached();
// One line to the journal with its priority (syslog's 0-7) and the source location as fields of their own.
void journal(int priority, const std::string &message, const char *file, int line);
} // namespace ServiceManager
