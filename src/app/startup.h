#pragma once

#include <QLockFile>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

class AnalyticsLibrary;

namespace Startup {
constexpr int MaxInstanceProbes = 8;
constexpr int InstanceProbeTimeoutMs = 10000;
// The client or the GUI could not be created: an error, and no restart bits, since a copy would fail the same way.
constexpr int StartFailedExitCode = 0x8;

// Takes the per-user lock. When another instance holds it, tells that instance to show itself
// (a connection to its listener) and returns false: this process should then end with code 0.
bool acquireSingleInstance(QLockFile &lock, quint16 probePort, int probeTimeoutMs = InstanceProbeTimeoutMs);

// Creates the data path and its directories; throws std::runtime_error(path) on the first failure.
void createDirectories();

// Finishes or undoes an interrupted library installation, installs a downloaded archive when the
// arguments hold "-update", and loads the library (null when it cannot be created). A freshly installed
// library that does not load is replaced by the previous one; `restart` is then set, since only a new
// process can load the restored file under the same name.
QSharedPointer<AnalyticsLibrary> loadLibrary(const QStringList &arguments, bool *restart);

// When this process is the trial of a new library (started by the installer with LibraryInstaller::TrialFlag),
// runs it and returns its exit code; -1 otherwise. Called before anything else: the trial takes no lock.
int runLibraryTrial(int argc, char *argv[]);

// Where an installed program finds the library it was packaged with, relative to its own folder; the
// install layout sets it (the program in <prefix>/bin, the library in a private folder under <prefix>/lib).
QString packagedLibraryDir();

// A user's library folder without a library (a first start) gets the packaged copy, with the files beside
// it, so that a new device can reach the server at once; the packaged library's data files (its models/)
// go to the data folder, where an update archive's data/ would put them. The library file is written last
// and under its own name only when complete, so an interrupted copy is made again at the next start.
// Returns true when it copied; a program without a packaged library (a build tree) copies nothing.
bool provideDefaultLibrary(const QString &programDir, const QString &libraryDir, const QString &dataDir);

// Starts a detached copy of the program when the exit code asks for it and returns the process exit code.
int finish(int exitCode, QLockFile &lock, const QStringList &arguments, const QString &programPath);
} // namespace Startup
