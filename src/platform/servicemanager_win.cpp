#include "platform/servicemanager.h"

// Windows has no user service manager of this kind: the program's own restart loop is its supervision.
namespace ServiceManager {

bool supervised() { return false; }

bool notify(const char *) { return false; }

std::uint64_t watchdogIntervalUs() { return 0; }

bool journalAttached() { return false; }

void journal(int, const std::string &, const char *, int) {}

} // namespace ServiceManager
