#pragma once

#include <QString>

// The per-user log-on start entry of the program: the Run key value on Windows; elsewhere the user unit
// of the service manager where the package installed one, else an XDG autostart desktop entry.
namespace AutostartEntry {
// Writes (isOn) or removes the entry named appName that starts programPath. False, with a reason in
// `error`, when the entry could not be written or removed; removing an entry that does not exist succeeds.
bool apply(const QString &appName, const QString &programPath, bool isOn, QString *error);

// Whether the entry is in place and starts programPath.
bool isRegistered(const QString &appName, const QString &programPath);

// Where the entry lives, for log lines.
QString location(const QString &appName);
} // namespace AutostartEntry
