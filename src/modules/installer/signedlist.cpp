/*
 * Holds an archive to the signed list it carries, and the installed library to the list kept
 * beside it. checkSignature reads the archive's directory once, before any entry but the signature
 * is read. It wants exactly one signature entry verified by a trusted key, the announced version,
 * a version newer than the installed one, and entry names and declared sizes equal to the list's.
 * spend, entryLimit and checkEntryHash are the per-entry checks made as bytes come out, ticking
 * names off in ManifestCheck::checked; checkRemainingEntries then hashes whatever stayed unticked.
 * installedLibraryMismatch rechecks the installed files against the kept list.
 */
#include "modules/installer/signedlist.h"

#include "common/paths.h"
#include "modules/installer/installerfiles.h"
#include "platform/platform.h"

#include <QFile>
#include <QFileInfo>
#include <QVersionNumber>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipfileinfo.h>

#include <limits>

namespace LibraryInstaller {
namespace {

// Bounded twice: by the size the directory declares, and by reading at most MaxSignatureEntryBytes
// + 1 bytes, so a declared size that lies still cannot make the buffer grow without limit.
QByteArray readSignatureEntry(QuaZip &zip)
{
    QuaZipFileInfo64 info;
    if (!zip.getCurrentFileInfo(&info) || info.uncompressedSize > quint64(MaxSignatureEntryBytes))
        refuse(QStringLiteral("The archive's signature can not be read"));
    QuaZipFile entry(&zip);
    if (!entry.open(QIODevice::ReadOnly))
        refuse(QStringLiteral("The archive's signature can not be read"));
    const QByteArray bytes = entry.read(MaxSignatureEntryBytes + 1);
    entry.close();
    // Checked after close, where damage found while reading the entry shows.
    if (entry.getZipError() != UNZ_OK)
        refuse(QStringLiteral("The archive's signature can not be read"));
    return bytes;
}

// Compared as version numbers, not as text: "1.10" is newer than "1.9".
bool isNewer(const QString &version, const QString &than)
{
    return QVersionNumber::compare(QVersionNumber::fromString(version), QVersionNumber::fromString(than)) > 0;
}

// Empty when the folder holds no list. Otherwise the list must parse and verify with a trusted
// key, and each listed file under this platform's prefix must exist in the library folder, prefix
// stripped, and hash to its listed digest. Files the list does not name are not looked at.
QString checkInstalledList()
{
    QFile listFile(Paths::libraryDir() + QLatin1Char('/') + InstalledListName);
    if (!listFile.exists())
        return QString();
    if (!listFile.open(QIODevice::ReadOnly))
        return QStringLiteral("its signed list can not be read");
    SignatureEntry list;
    if (!parseSignatureEntry(listFile.read(MaxSignatureEntryBytes + 1), &list))
        return QStringLiteral("its signed list is malformed");
    if (!signedByOneOf(list, trustedKeys()))
        return QStringLiteral("its list is not signed by a trusted key");
    const QString prefix = Platform::archivePrefix();
    QByteArray buffer(int(CopyChunkBytes), Qt::Uninitialized);
    for (auto it = list.manifest.sha256.cbegin(); it != list.manifest.sha256.cend(); ++it) {
        // Entries under other prefixes, and folder entries ending in '/', were never installed as
        // files here.
        if (!it.key().startsWith(prefix) || it.key().endsWith(QLatin1Char('/')))
            continue;
        const QString path = Paths::libraryDir() + QLatin1Char('/') + it.key().mid(prefix.size());
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return QStringLiteral("a file of its signed list is missing: ") + path;
        Sha256 hash;
        for (qint64 read; (read = file.read(buffer.data(), buffer.size())) > 0;)
            hash.add(buffer.constData(), read);
        if (hash.result() != it.value())
            return QStringLiteral("a file differs from its signed list: ") + path;
    }
    return QString();
}

} // namespace

// Refuses before subtracting, so `left` never wraps; e.g. with 10 bytes left, spending 11 refuses,
// spending 10 leaves 0, and after that any nonzero spend refuses.
void spend(Budget *budget, quint64 bytes, const QString &archive)
{
    if (bytes > budget->left)
        refuse(QStringLiteral("Archive is too large: ") + archive);
    budget->left -= bytes;
}

// With a list, a name it lacks gets 0 from QMap::value, so any byte of that entry is already too
// long.
quint64 entryLimit(const ManifestCheck *check, const QString &name)
{
    return check ? check->manifest.size.value(name) : std::numeric_limits<quint64>::max();
}

// Ticked only once the digest matches; checkRemainingEntries skips ticked names, so no entry is
// hashed twice.
void checkEntryHash(ManifestCheck *check, const QString &name, const QByteArray &digest)
{
    if (digest != check->manifest.sha256.value(name))
        refuse(QStringLiteral("Entry differs from the signed list: ") + name);
    check->checked.insert(name);
}

// Returns false without opening anything when no key is trusted. A missing archive goes to fail;
// one that exists but will not open is refused as the archive's own fault.
bool checkSignature(const QString &archive, const QString &version, ManifestCheck *check)
{
    const QList<QByteArray> keys = trustedKeys();
    if (keys.isEmpty())
        return false;
    if (const QString error = cryptoError(); !error.isEmpty())
        refuse(QStringLiteral("Can not check the archive's signature: ") + error);
    QuaZip zip(archive);
    if (!zip.open(QuaZip::mdUnzip)) {
        if (!QFileInfo::exists(archive))
            fail(QStringLiteral("Can not open archive ") + archive);
        refuse(QStringLiteral("Can not open archive ") + archive);
    }
    const QString signatureName = QString::fromLatin1(SignatureEntryName);
    QStringList names;
    QMap<QString, quint64> declaredSizes;
    QByteArray signatureEntry;
    bool signatureFound = false;
    QuaZipFileInfo64 info;
    // Other entries have only their names and declared sizes noted here; their bytes are read
    // later.
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        const QString name = zip.getCurrentFileName();
        if (name != signatureName) {
            if (!zip.getCurrentFileInfo(&info))
                refuse(QStringLiteral("Can not read archive ") + archive);
            names << name;
            declaredSizes.insert(name, info.uncompressedSize);
            continue;
        }
        if (signatureFound)
            refuse(QStringLiteral("The archive has more than one signature"));
        signatureFound = true;
        signatureEntry = readSignatureEntry(zip);
    }
    if (zip.getZipError() != UNZ_OK)
        refuse(QStringLiteral("Can not read archive ") + archive);
    if (!signatureFound)
        refuse(QStringLiteral("The archive is not signed"));

    SignatureEntry parsed;
    if (!parseSignatureEntry(signatureEntry, &parsed))
        refuse(QStringLiteral("The archive's signature is malformed"));
    if (!signedByOneOf(parsed, keys))
        refuse(QStringLiteral("The archive is not signed by a trusted key"));
    if (parsed.manifest.version != version)
        refuse(QStringLiteral("The archive is signed for version ") + parsed.manifest.version +
               QStringLiteral(", not for ") + version);
    // Else anyone who can answer the version check could bring back an older library with a known fault.
    const QString installed = installedVersion();
    // With nothing recorded as installed, any version passes; e.g. with 2.3 installed, an archive
    // signed for 2.3 or 2.2 is refused unless its list is marked as a downgrade.
    if (!installed.isEmpty() && !parsed.manifest.downgrade && !isNewer(parsed.manifest.version, installed))
        refuse(QStringLiteral("Version ") + parsed.manifest.version +
               QStringLiteral(" is not newer than the installed ") + installed);
    // Duplicates show as a set smaller than the list of names; e.g. names a, b, a make a set of 2
    // against 3.
    const QSet<QString> present(names.cbegin(), names.cend());
    if (present.size() != names.size())
        refuse(QStringLiteral("The archive names an entry twice"));
    for (const QString &name : names) {
        if (!parsed.manifest.sha256.contains(name))
            refuse(QStringLiteral("Entry is not in the signed list: ") + name);
    }
    for (auto it = parsed.manifest.sha256.cbegin(); it != parsed.manifest.sha256.cend(); ++it) {
        if (!present.contains(it.key()))
            refuse(QStringLiteral("Entry of the signed list is missing: ") + it.key());
    }
    // What the archive claims is only a claim; it must agree with the list, which bounds every entry anyway.
    for (const QString &name : qAsConst(names)) {
        if (declaredSizes.value(name) != parsed.manifest.size.value(name))
            refuse(QStringLiteral("Entry size differs from the signed list: ") + name);
    }
    // Filled only after every rule has passed, so a refused archive leaves `check` as it was.
    check->entry = signatureEntry;
    check->manifest = std::move(parsed.manifest);
    return true;
}

void checkRemainingEntries(const QString &archive, ManifestCheck *check, Budget *budget)
{
    QuaZip zip(archive);
    if (!zip.open(QuaZip::mdUnzip))
        refuse(QStringLiteral("Can not open archive ") + archive);
    QByteArray buffer(int(CopyChunkBytes), Qt::Uninitialized);
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        const QString name = zip.getCurrentFileName();
        if (name == QLatin1String(SignatureEntryName) || check->checked.contains(name))
            continue;
        QuaZipFile entry(&zip);
        if (!entry.open(QIODevice::ReadOnly))
            refuse(QStringLiteral("Can not extract file ") + name);
        Sha256 hash;
        quint64 entryBytes = 0;
        // Reads until 0; a negative read is a damaged entry. The signed size is checked chunk by
        // chunk, so an entry listed at 100 bytes is refused in the first chunk that takes it past
        // 100, before the rest is read.
        for (qint64 read; (read = entry.read(buffer.data(), buffer.size())) != 0;) {
            if (read < 0)
                refuse(QStringLiteral("Can not extract file ") + name);
            entryBytes += quint64(read);
            if (entryBytes > entryLimit(check, name))
                refuse(QStringLiteral("Entry is longer than the signed list says: ") + name);
            spend(budget, quint64(read), archive);
            hash.add(buffer.constData(), read);
        }
        entry.close();
        if (entry.getZipError() != UNZ_OK)
            refuse(QStringLiteral("Can not extract file ") + name);
        checkEntryHash(check, name, hash.result());
    }
}

// On a mismatch both the version file and the list are removed, so later starts find no list and
// pass, and the same version may install again.
QString installedLibraryMismatch()
{
    // A build that trusts no key has nothing to check against; libcrypto loads only where there is a list.
    if (!signaturesEnforced() || !QFile::exists(Paths::libraryDir() + QLatin1Char('/') + InstalledListName))
        return QString();
    // A cryptography error is returned without removing anything: the list could not be checked,
    // which says nothing against it.
    if (const QString error = cryptoError(); !error.isEmpty())
        return QStringLiteral("its signed list can not be checked: ") + error;
    const QString mismatch = checkInstalledList();
    if (!mismatch.isEmpty()) {
        QFile::remove(Paths::libraryDir() + QLatin1Char('/') + InstalledVersionName);
        QFile::remove(Paths::libraryDir() + QLatin1Char('/') + InstalledListName);
    }
    return mismatch;
}

bool signaturesEnforced() { return !trustedKeys().isEmpty(); }

QString installedVersion() { return readTextFile(Paths::libraryDir() + QLatin1Char('/') + InstalledVersionName); }

} // namespace LibraryInstaller
