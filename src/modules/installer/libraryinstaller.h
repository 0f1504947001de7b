#pragma once

#include <QString>

// Installation of a downloaded library archive, staged so that a failure or a kill at any moment leaves
// either the old or the new library complete: the archive is extracted beside the live folders ("lib.new",
// "data.new"), checked, and swapped in by renames recorded in a small journal; the folders it replaces are
// kept ("lib.previous", "data.previous") so a library that fails to load at the next start is rolled back.
namespace LibraryInstaller {

constexpr qint64 MaxExtractedBytes = qint64(4) << 30;

QString archivePath();

// Extracts every entry of `archive` whose name starts with `prefix` into `destination`. Refuses, before
// writing anything, an archive with an entry name that could leave its destination or a symbolic-link
// entry. Throws std::runtime_error saying what failed.
void extractArchivePrefix(const QString &archive, const QString &prefix, const QString &destination);

// Installs the downloaded archive (start with "-update"); logs the outcome and never throws. True when the
// new library is in place.
bool installLibraryArchive();

// Completes or undoes an installation that a kill interrupted. Every start calls it before the library
// loads; it costs nothing when there is nothing to do.
void recoverInterruptedInstallation();

enum class LoadCheck {
    // Nothing freshly installed, or the new library loaded and is now the one kept.
    Kept,
    // The new library did not load; the previous one is back and the process must start again to load it.
    RolledBack,
};
// Called once the library has been loaded at start: settles a freshly installed library.
LoadCheck checkInstalledLibrary(bool loaded);

// The version the server offered for the archive that was just downloaded, kept beside it.
void recordOfferedVersion(const QString &version);
// A version whose library was refused or rolled back; the client does not download it again.
QString rejectedVersion();

} // namespace LibraryInstaller
