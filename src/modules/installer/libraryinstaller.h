#pragma once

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

// Why `library` cannot serve the client, or empty when it can: it loads, every function the wrapper, the
// binding and the transport bind resolves, and it makes and frees a parameter set.
QString unusableReason(const QSharedPointer<AnalyticsLibrary> &library);

enum class LoadCheck {
    // Nothing freshly installed, or the new library loaded and is now the one kept.
    Kept,
    // The new library did not load; the previous one is back and the process must start again to load it.
    RolledBack,
};
// Called once the library has been loaded at start (null when it could not be created): settles a freshly
// installed library, which is kept only when it is usable.
LoadCheck checkInstalledLibrary(const QSharedPointer<AnalyticsLibrary> &library);

// The version the server offered for the archive that was just downloaded, kept beside it.
void recordOfferedVersion(const QString &version);
// A version whose library was refused or rolled back; the client does not download it again.
QString rejectedVersion();
// Records `version` as rejected (an archive refused before it reached the installer).
void recordRejectedVersion(const QString &version);

} // namespace LibraryInstaller
