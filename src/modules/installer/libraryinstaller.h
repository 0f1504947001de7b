#pragma once

#include <QDateTime>
#include <QSharedPointer>
#include <QString>

#include <functional>
#include <stdexcept>

class AnalyticsLibrary;

// Installation of a downloaded library archive, staged so that a failure or a kill at any moment leaves
// either the old or the new library complete: the archive is extracted beside the live folders ("lib.new",
// "data.new"), checked, and swapped in by renames recorded in a small journal; the folders it replaces are
// kept ("lib.previous", "data.previous") so a library that fails to load at the next start is rolled back.
namespace LibraryInstaller {

constexpr qint64 MaxExtractedBytes = qint64(4) << 30;

QString archivePath();

// Asked before every journal write and folder rename of an installation with the step's name; the step
// fails when it answers false, as it would on a full disk. Tests use it to fail each step in turn.
using StepCheck = std::function<bool(const QString &step)>;
void setStepCheck(StepCheck check);

// Extracts every entry of `archive` whose name starts with `prefix` into `destination`. Refuses, before
// writing anything, an archive with an entry name that could leave its destination or a symbolic-link
// entry. Throws std::runtime_error saying what failed; RefusedArchive when the archive itself is at fault.
void extractArchivePrefix(const QString &archive, const QString &prefix, const QString &destination);

// Installs the downloaded archive (start with "-update"); logs the outcome and never throws. True when the
// new library is in place.
bool installLibraryArchive();

// Completes or undoes an installation that a kill interrupted. Every start calls it before the library
// loads; it costs nothing when there is nothing to do.
void recoverInterruptedInstallation();

// An archive that is unsafe, damaged or too large: fetching the same one again would not help.
class RefusedArchive : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// A new library is first tried in a child process, so one that crashes or hangs while it loads takes only
// the child with it. The child is this program, started with TrialFlag and the library's folder; the program
// answers with runTrial before anything else.
constexpr int TrialTimeoutMs = 60000;
inline const QString TrialFlag = QStringLiteral("-try-library");
// Tests start the trial with another program, and wait less.
void setTrialProgram(const QString &program, int timeoutMs = TrialTimeoutMs);
// The child's side: tries the library in `directory`, prints why it is unusable, and returns the exit code
// (0 when it is usable).
int runTrial(const QString &directory);

// Called at every start before the library loads. A fresh library's first load is marked first: a start that
// finds the mark of an earlier one (it crashed or hung while loading or before it settled) puts the previous
// library back, for good, before anything loads. True when it did.
bool markTrialLoad();

// Why `library` cannot serve the client, or empty when it can: it loads, every function the wrapper, the
// binding and the transport bind resolves, and it makes and frees a parameter set.
QString unusableReason(const QSharedPointer<AnalyticsLibrary> &library);

enum class LoadCheck {
    // Nothing freshly installed, or the new library loaded and is now the one kept.
    Kept,
    // The new library did not load; the previous one is back and the process must start again to load it.
    RolledBack,
};
// Called once the library has been loaded at start (null when it could not be created): a freshly installed
// library that is not usable is rolled back; a usable one waits for its first login.
LoadCheck checkInstalledLibrary(const QSharedPointer<AnalyticsLibrary> &library);

// A fresh library runs, not yet logged in: a start that finds it so (the program ended or restarted before a
// login) puts the previous library back.
bool awaitingFirstLogin();
// The first login with a fresh library: it is kept from now on.
void confirmInstalledLibrary();

// The version the server offered for the archive that was just downloaded, kept beside it.
void recordOfferedVersion(const QString &version);
// A version whose library failed its trial or was rolled back; the client does not download it again.
QString rejectedVersion();
void recordRejectedVersion(const QString &version);

// Failures of one version that say nothing against it for good (a download cut or too large, an archive that
// fails its checks, which whoever sits on the way may cause): the client tries it again after a pause that
// grows with `count`.
struct FailedAttempts
{
    QString version;
    int count = 0;
    QDateTime last;
};
FailedAttempts failedAttempts();
// Counts one more failure of `version` (a failure of another version starts the count afresh).
void recordFailedAttempt(const QString &version);

// The build trusts signing keys: no archive installs without a signature one of them verifies.
bool signaturesEnforced();

// Why the installed library must not be loaded, or empty when it may: the signed list it was installed with,
// kept beside it, must still verify and name every file of it byte for byte. The library the program came with
// has no list. A library that fails is forgotten (its version no longer counts as installed), so the same
// version installs again.
QString installedLibraryMismatch();

// The version of the installed library as its signed list (or, in a build that trusts no key, the server's
// offer) named it when it was installed; empty for the library the program came with.
QString installedVersion();

} // namespace LibraryInstaller
