/*
 * Writes UTC-timestamped log lines to an optional file with size-based rotation, and otherwise
 * sends only warnings and errors to stderr. A single function-local LogState holds the
 * configuration and the open file under one mutex. The environment is read lazily on the first
 * logLine, so variables set after that are not seen. Each line is flushed before the file is
 * checked against its size limit.
 */
#include "log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>

namespace analytics {
namespace {

struct LogState
{
    std::mutex mutex;
    bool configured = false;
    int level = 2;
    std::string path;
    // Replaced only by a positive BLCONF_FILE_SIZE.
    unsigned long long limitBytes = 5242880;
    // BLCONF_FILE_COUNT may set 0 to 99; other values keep this default.
    int keptCopies = 2;
    std::ofstream file;
};

LogState &state()
{
    static LogState s;
    return s;
}

int levelFromLetter(const char *value)
{
    if (!value)
        return 2;
    const std::string v(value);
    if (v == "E")
        return 1;
    if (v == "W")
        return 2;
    if (v == "I")
        return 3;
    if (v == "V")
        return 4;
    if (v == "D")
        return 5;
    // Unknown values fall back to warnings, as a missing one does, and a lowercase letter also
    // counts as unknown.
    return 2;
}

void configure(LogState &s)
{
    s.configured = true;
    s.level = levelFromLetter(std::getenv("BLCONF"));
    if (const char *file = std::getenv("BLCONF_FILE"))
        s.path = file;
    if (const char *size = std::getenv("BLCONF_FILE_SIZE")) {
        const unsigned long long v = std::strtoull(size, nullptr, 10);
        if (v > 0)
            s.limitBytes = v;
    }
    if (const char *count = std::getenv("BLCONF_FILE_COUNT")) {
        const long v = std::strtol(count, nullptr, 10);
        if (v >= 0 && v < 100)
            s.keptCopies = static_cast<int>(v);
    }
    if (!s.path.empty())
        s.file.open(s.path, std::ios::app);
}

void rotateIfNeeded(LogState &s)
{
    // The check runs after each write, so a file can pass the limit by up to one line before it
    // rotates.
    if (!s.file.is_open() || static_cast<unsigned long long>(s.file.tellp()) <= s.limitBytes)
        return;
    s.file.close();
    if (s.keptCopies == 0) {
        std::remove(s.path.c_str());
    } else {
        // With two copies, path.2 is removed, path.1 becomes path.2 and path becomes path.1; with
        // zero copies the file is removed and started again.
        std::remove((s.path + "." + std::to_string(s.keptCopies)).c_str());
        for (int i = s.keptCopies - 1; i >= 1; --i)
            std::rename((s.path + "." + std::to_string(i)).c_str(), (s.path + "." + std::to_string(i + 1)).c_str());
        std::rename(s.path.c_str(), (s.path + ".1").c_str());
    }
    s.file.open(s.path, std::ios::app);
}

const char *letter(LogLevel level)
{
    switch (level) {
    case LogLevel::Error:
        return "E";
    case LogLevel::Warning:
        return "W";
    case LogLevel::Info:
        return "I";
    case LogLevel::Verbose:
        return "V";
    case LogLevel::Debug:
        return "D";
    }
    return "?";
}

} // namespace

// Constructing the static state here, before the caller's own static is built, makes it outlive
// that static.
void keepLogAlive() { state(); }

void logLine(LogLevel level, const std::string &text)
{
    LogState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.configured)
        configure(s);
    // Higher numbers are more detailed, so at the default level 2 only errors and warnings pass.
    if (static_cast<int>(level) > s.level)
        return;

    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    const std::string line = std::string(stamp) + " [" + letter(level) + "] analytics: " + text + "\n";

    if (s.file.is_open()) {
        s.file << line;
        s.file.flush();
        rotateIfNeeded(s);
    } else if (level <= LogLevel::Warning) {
        // Without a log file only problems are worth the host's stderr.
        std::fputs(line.c_str(), stderr);
    }
}

} // namespace analytics
