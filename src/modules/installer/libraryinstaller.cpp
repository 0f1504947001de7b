#include "modules/installer/libraryinstaller.h"

#include "common/logger.h"
#include "common/paths.h"
#include "modules/installer/archivesignature.h"
#include "modules/installer/entryname.h"
#include "modules/installer/installerfiles.h"
#include "modules/installer/installjournal.h"
#include "modules/installer/librarytrial.h"
#include "modules/installer/signedlist.h"
#include "platform/durability.h"
#include "platform/platform.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipfileinfo.h>

#include <optional>
#include <stdexcept>

namespace LibraryInstaller {
namespace {

bool isSymLink(const QuaZipFileInfo64 &info)
{
    constexpr quint32 TypeMask = 0170000;
    constexpr quint32 SymLinkType = 0120000;
    return ((info.externalAttr >> 16) & TypeMask) == SymLinkType;
}

// What the archive does not bring stays as it was. A live file the archive replaces must be replaceable,
// as it would have to be if it were overwritten in place.
void keepLiveFiles(const QString &live, const QString &staging)
{
    QDirIterator it(live, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    const QDir liveDir(live);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = staging + QLatin1Char('/') + liveDir.relativeFilePath(source);
        if (QFileInfo::exists(target)) {
            QFile file(source);
            if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
                fail(QStringLiteral("Can not remove file ") + source);
            continue;
        }
        const QString parent = QFileInfo(target).absolutePath();
        if (!QDir().mkpath(parent))
            fail(QStringLiteral("Can not create path ") + parent);
        if (!QFile::copy(source, target))
            fail(QStringLiteral("Can not copy ") + source + QStringLiteral(" to ") + target);
    }
}

// The verified library itself failed: it goes, and its version is not downloaded again.
void reject(const QString &version)
{
    removeArchive();
    recordRejectedVersion(version);
}

// The archive failed its checks, which says nothing for good about the version: someone on the way may have
// changed it. It goes, and the version is tried again later.
void dropArchive(const QString &version)
{
    removeArchive();
    recordFailedAttempt(version);
}

// Every file and folder of a staged tree reaches the disk before the commit mark makes it the live one.
void syncTree(const QString &root)
{
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    QStringList paths;
    while (it.hasNext())
        paths << it.next();
    paths << root;
    for (const QString &path : qAsConst(paths)) {
        if (!Durability::syncToDisk(path))
            fail(QStringLiteral("Can not flush ") + path + QStringLiteral(" to the disk"));
    }
}

void extractPrefix(const QString &archive, const QString &prefix, const QString &destination, ManifestCheck *check,
                   Budget *budget)
{
    QuaZip zip(archive);
    if (!zip.open(QuaZip::mdUnzip)) {
        if (!QFileInfo::exists(archive))
            fail(QStringLiteral("Can not open archive ") + archive);
        refuse(QStringLiteral("Can not open archive ") + archive);
    }

    // Every name is checked before the first byte is written.
    quint64 total = 0;
    QuaZipFileInfo64 info;
    bool more = zip.goToFirstFile();
    for (; more; more = zip.goToNextFile()) {
        if (!zip.getCurrentFileInfo(&info))
            refuse(QStringLiteral("Can not read archive ") + archive);
        if (isUnsafeEntryName(info.name))
            refuse(QStringLiteral("Entry would be written outside its folder: ") + info.name);
        if (isSymLink(info))
            refuse(QStringLiteral("Entry is a symbolic link: ") + info.name);
        if (info.name.startsWith(prefix)) {
            if (info.uncompressedSize > budget->left - total)
                refuse(QStringLiteral("Archive is too large: ") + archive);
            total += info.uncompressedSize;
        }
    }
    if (zip.getZipError() != UNZ_OK)
        refuse(QStringLiteral("Can not read archive ") + archive);

    if (!QDir(destination).exists() && !QDir().mkpath(destination))
        fail(QStringLiteral("Can not create path ") + destination);
    const QString base = destination.endsWith(QLatin1Char('/')) ? destination : destination + QLatin1Char('/');

    // A signed archive's entries are hashed on a second thread while the next chunk is inflated and written.
    std::optional<Sha256Pipeline> hashing;
    QByteArray plainBuffer;
    if (check)
        hashing.emplace(int(HashedChunkBytes));
    else
        plainBuffer = QByteArray(int(CopyChunkBytes), Qt::Uninitialized);
    // Entries ended, and how many of them were compared with the list. Each entry's digest is compared before
    // more than one chunk of what follows it is written: the hashing of an entry's last chunk still overlaps the
    // next chunk's inflating.
    int ended = 0;
    int compared = 0;
    const auto compareUpTo = [&](int count) {
        if (compared >= count)
            return;
        const QList<QPair<QString, QByteArray>> digests = hashing->digests(count);
        for (; compared < count; ++compared)
            checkEntryHash(check, digests.at(compared).first, digests.at(compared).second);
    };
    for (more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        const QString name = zip.getCurrentFileName();
        const EntryTarget target = mapEntryName(name, prefix);
        if (target.kind == EntryTarget::Outside)
            continue;
        if (target.kind == EntryTarget::Unsafe)
            refuse(QStringLiteral("Entry would be written outside its folder: ") + name);
        const QString path = base + target.relativePath;
        if (target.kind == EntryTarget::Directory) {
            if (!QDir().mkpath(path))
                fail(QStringLiteral("Can not create directory"));
            continue;
        }

        QuaZipFile entry(&zip);
        if (!entry.open(QIODevice::ReadOnly))
            refuse(QStringLiteral("Can not extract file ") + name);
        if (QFileInfo::exists(path) && !QFile::remove(path))
            fail(QStringLiteral("Can not remove file ") + path);
        const QString parent = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(parent))
            fail(QStringLiteral("Can not create path ") + parent);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            fail(file.errorString());
        // Streamed in chunks with a bound, whatever sizes the archive claims: no more than the signed size is
        // written, and the budget holds for the whole archive.
        quint64 entryBytes = 0;
        for (;;) {
            char *chunk = hashing ? hashing->buffer() : plainBuffer.data();
            const qint64 read = entry.read(chunk, hashing ? HashedChunkBytes : CopyChunkBytes);
            if (read < 0)
                refuse(QStringLiteral("Can not extract file ") + name);
            if (read == 0)
                break;
            if (hashing)
                compareUpTo(entryBytes == 0 ? ended - 1 : ended);
            entryBytes += quint64(read);
            if (entryBytes > entryLimit(check, name))
                refuse(QStringLiteral("Entry is longer than the signed list says: ") + name);
            spend(budget, quint64(read), archive);
            if (file.write(chunk, read) != read)
                fail(file.errorString());
            if (hashing)
                hashing->add(read);
        }
        entry.close();
        // A damaged entry shows here, as a checksum error.
        if (entry.getZipError() != UNZ_OK)
            refuse(QStringLiteral("Can not extract file ") + name);
        if (hashing) {
            hashing->endEntry(name);
            ++ended;
        }
        if (!file.flush())
            fail(file.errorString());
        file.close();
    }
    zip.close();
    if (hashing)
        compareUpTo(ended);
}

} // namespace

void extractArchivePrefix(const QString &archive, const QString &prefix, const QString &destination)
{
    Budget budget;
    extractPrefix(archive, prefix, destination, nullptr, &budget);
}

bool installLibraryArchive()
{
    LOG_INFO("Installing analytics library");
    recoverInterruptedInstallation();
    const QString archive = archivePath();
    const QString version = readTextFile(dataPathFile(OfferedVersionName));
    try {
        for (const QString &live : liveFolders())
            removeFolder(live + StagingSuffix);
        ManifestCheck check;
        ManifestCheck *signedList = checkSignature(archive, version, &check) ? &check : nullptr;
        Budget budget;
        extractPrefix(archive, QStringLiteral("data/"), Paths::dataDir() + StagingSuffix + QLatin1Char('/'), signedList,
                      &budget);
        LOG_VERBOSE(QStringLiteral("Extract files from: ") + archive + QStringLiteral("/data") + QStringLiteral("\n") +
                    QStringLiteral("to ") + Paths::dataDir());
        extractPrefix(archive, Platform::archivePrefix(), Paths::libraryDir() + StagingSuffix + QLatin1Char('/'),
                      signedList, &budget);
        LOG_VERBOSE(QStringLiteral("Extract files from ") + archive + QLatin1Char('/') + Platform::archivePrefix() +
                    QStringLiteral("\n") + QStringLiteral("to ") + Paths::libraryDir());
        if (signedList)
            checkRemainingEntries(archive, signedList, &budget);
        // Checked before the live files are kept: else the old library would pass for the new one, and the same
        // archive would be "installed" at every check.
        const QString stagedLibrary = Paths::libraryDir() + StagingSuffix;
        if (!QFileInfo::exists(stagedLibrary + QLatin1Char('/') + Platform::libraryFileName()))
            refuse(QStringLiteral("The archive holds no library for this platform: ") + Platform::archivePrefix() +
                   Platform::libraryFileName());
        const QString installed = signedList ? signedList->manifest.version : version;
        if (!installed.isEmpty())
            writeTextFile(stagedLibrary + QLatin1Char('/') + InstalledVersionName, installed);
        // Else the list the live library kept would be copied over for the new one.
        QFile::remove(stagedLibrary + QLatin1Char('/') + InstalledListName);
        if (signedList)
            writeTextFile(stagedLibrary + QLatin1Char('/') + InstalledListName, QString::fromUtf8(signedList->entry));
        for (const QString &live : liveFolders()) {
            QDir().mkpath(live + StagingSuffix);
            if (QFileInfo::exists(live))
                keepLiveFiles(live, live + StagingSuffix);
        }
        probeLibrary(stagedLibrary);
        for (const QString &live : liveFolders())
            syncTree(live + StagingSuffix);
        swapIn(version);
        QFile::remove(dataPathFile(FailedAttemptsName));
        LOG_INFO("Analytics library is sucessfuly installed");
        return true;
    } catch (const BrokenLibrary &error) {
        LOG_ERROR(QStringLiteral("Can't install analytics library. Reason: ") + QString::fromStdString(error.what()));
        reject(version);
    } catch (const RefusedArchive &error) {
        LOG_ERROR(QStringLiteral("Can't install analytics library. Reason: ") + QString::fromStdString(error.what()));
        dropArchive(version);
    } catch (const std::exception &error) {
        LOG_ERROR(QStringLiteral("Can't install analytics library. Reason: ") + QString::fromStdString(error.what()));
    }
    try {
        for (const QString &live : liveFolders())
            removeFolder(live + StagingSuffix);
    } catch (const std::exception &error) {
        LOG_WARNING(QString::fromStdString(error.what()));
    }
    return false;
}

void recordOfferedVersion(const QString &version)
{
    try {
        writeTextFile(dataPathFile(OfferedVersionName), version);
    } catch (const std::exception &error) {
        LOG_WARNING(QString::fromStdString(error.what()));
    }
}

QString rejectedVersion() { return readTextFile(dataPathFile(RejectedVersionName)); }

FailedAttempts failedAttempts()
{
    const QStringList lines = readTextFile(dataPathFile(FailedAttemptsName)).split(QLatin1Char('\n'));
    FailedAttempts attempts;
    attempts.version = lines.value(0);
    attempts.count = lines.value(1).toInt();
    attempts.last = QDateTime::fromMSecsSinceEpoch(lines.value(2).toLongLong(), Qt::UTC);
    return attempts;
}

void recordFailedAttempt(const QString &version)
{
    if (version.isEmpty())
        return;
    const FailedAttempts before = failedAttempts();
    const int count = before.version == version ? before.count + 1 : 1;
    try {
        writeTextFile(dataPathFile(FailedAttemptsName), version + QLatin1Char('\n') + QString::number(count) +
                                                            QLatin1Char('\n') +
                                                            QString::number(QDateTime::currentMSecsSinceEpoch()));
    } catch (const std::exception &error) {
        LOG_WARNING(QString::fromStdString(error.what()));
    }
}

void recordRejectedVersion(const QString &version)
{
    if (version.isEmpty())
        return;
    try {
        writeTextFile(dataPathFile(RejectedVersionName), version);
    } catch (const std::exception &error) {
        LOG_WARNING(QString::fromStdString(error.what()));
    }
}

} // namespace LibraryInstaller
