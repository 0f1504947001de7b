#pragma once

#include "modules/installer/libraryinstaller.h"

#include <QString>
#include <QStringList>

#include <stdexcept>

// What the installer's parts share: the names of its files and folders, and the file operations every step of
// an installation goes through (each asks the step check first, as a full disk would answer).
namespace LibraryInstaller {

inline const QString JournalName = QStringLiteral("library.install");
inline const QString OfferedVersionName = QStringLiteral("analytics.zip.version");
inline const QString RejectedVersionName = QStringLiteral("library.rejected");
inline const QString FailedAttemptsName = QStringLiteral("library.retry");
// In the library folder, so they are swapped in and rolled back with the library they describe.
inline const QString InstalledVersionName = QStringLiteral("library.version");
inline const QString InstalledListName = QStringLiteral("library.list");
inline const QString StagingSuffix = QStringLiteral(".new");
inline const QString PreviousSuffix = QStringLiteral(".previous");

constexpr qint64 CopyChunkBytes = 256 * 1024;

// The new library itself cannot be loaded: retrying the same archive would not help.
class BrokenLibrary : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const QString &text);
[[noreturn]] void refuse(const QString &text);

bool stepAllowed(const QString &step);
QString dataPathFile(const QString &name);
QStringList liveFolders();

void writeTextFile(const QString &path, const QString &text);
QString readTextFile(const QString &path);
void removeFolder(const QString &path);
void moveFolder(const QString &from, const QString &to);
// Puts `from` in the place of `to`; an empty `to` (start-up creates the live folders) gives way.
void moveIntoPlace(const QString &from, const QString &to);
// The downloaded archive and the version offered for it go.
void removeArchive();

} // namespace LibraryInstaller
