#pragma once

#include <QString>
#include <QStringList>

// The operating system's own restart-after-crash registration.
namespace RestartRegistration {
// Called on a normal end so the system does not bring the program back.
void unregisterRestart();

// Starts the program anew inside this process (the same process id, which a service manager keeps
// following). Returns only when that failed.
void restartInPlace(const QString &program, const QStringList &arguments);
} // namespace RestartRegistration
