#pragma once

#include <string>

namespace analytics {

enum class LogLevel { Error = 1, Warning = 2, Info = 3, Verbose = 4, Debug = 5 };

// The library's own log, configured by the host through BLCONF, BLCONF_FILE, BLCONF_FILE_SIZE and
// BLCONF_FILE_COUNT before the library is loaded.
void logLine(LogLevel level, const std::string &text);
// Makes the log outlive any static object that calls this in its constructor and logs from its destructor.
void keepLogAlive();

inline void logError(const std::string &text) { logLine(LogLevel::Error, text); }
inline void logWarning(const std::string &text) { logLine(LogLevel::Warning, text); }
inline void logInfo(const std::string &text) { logLine(LogLevel::Info, text); }
inline void logDebug(const std::string &text) { logLine(LogLevel::Debug, text); }

} // namespace analytics
