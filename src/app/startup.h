#pragma once

#include <QLockFile>
#include <QString>
#include <QStringList>

namespace Startup {
constexpr int MaxInstanceProbes = 8;
constexpr int InstanceProbeTimeoutMs = 10000;

// Takes the per-user lock. When another instance holds it, tells that instance to show itself
// (a connection to its listener) and returns false: this process should then end with code 0.
bool acquireSingleInstance(QLockFile &lock, quint16 probePort, int probeTimeoutMs = InstanceProbeTimeoutMs);

// Creates the data path and its directories; throws std::runtime_error(path) on the first failure.
void createDirectories();

// Starts a detached copy of the program when the exit code asks for it and returns the process exit code.
int finish(int exitCode, QLockFile &lock, const QStringList &arguments, const QString &programPath);
} // namespace Startup
