#pragma once

#include "modules/installer/archivesignature.h"
#include "modules/installer/libraryinstaller.h"

#include <QByteArray>
#include <QSet>
#include <QString>

// The signed list an archive is held to: checked before anything is extracted, and entry by entry as the bytes
// come out. Everything here refuses (RefusedArchive) what does not match.
namespace LibraryInstaller {

// Fewer, larger hand-overs to the hashing thread.
constexpr qint64 HashedChunkBytes = 1024 * 1024;

// The list an archive is held to while it is extracted; entries are ticked off as their bytes match.
struct ManifestCheck
{
    // The signature entry as the archive holds it.
    QByteArray entry;
    Manifest manifest;
    QSet<QString> checked;
};

// What may still be extracted of one archive, every prefix and check together. Unsigned, so no size an
// archive declares wraps round to a small one.
struct Budget
{
    quint64 left = quint64(MaxExtractedBytes);
};

void spend(Budget *budget, quint64 bytes, const QString &archive);
// The most of `name` that may be read: its signed size, or no limit but the budget without a list.
quint64 entryLimit(const ManifestCheck *check, const QString &name);
void checkEntryHash(ManifestCheck *check, const QString &name, const QByteArray &digest);

// In a build that trusts signing keys: the archive must carry a list signed by one of them, for the version
// the server announced and newer than the installed one (unless signed as a downgrade), naming exactly the
// archive's entries at their sizes. Their bytes are checked as they are extracted. Nothing is written before
// this passes. Returns false when the build trusts no key.
bool checkSignature(const QString &archive, const QString &version, ManifestCheck *check);

// The entries extraction did not read (other prefixes, folders): their bytes must match the list too.
void checkRemainingEntries(const QString &archive, ManifestCheck *check, Budget *budget);

} // namespace LibraryInstaller
