#pragma once

#include <QString>

#include <string>

// What leaves the machine (log lines, the log report, configuration text) without the secrets it may carry.
namespace Redact {
// Every URL's password ("rtsp://user:password@host/...") replaced by "***"; the rest of the text unchanged.
std::string credentials(std::string text);
QString credentials(const QString &text);
// `text` with the user's home folder written as "~".
QString homePath(const QString &text);
} // namespace Redact
