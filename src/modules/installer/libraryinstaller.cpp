#include "modules/installer/libraryinstaller.h"

#include "common/constants.h"
#include "common/logger.h"
#include "common/paths.h"
#include "modules/analytics/analyticslibrary.h"
#include "modules/installer/entryname.h"
#include "platform/platform.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipfileinfo.h>

#include <stdexcept>

namespace LibraryInstaller {
namespace {

const QString JournalName = QStringLiteral("library.install");
const QString OfferedVersionName = QStringLiteral("analytics.zip.version");
const QString RejectedVersionName = QStringLiteral("library.rejected");
const QString StagingSuffix = QStringLiteral(".new");
const QString PreviousSuffix = QStringLiteral(".previous");

// Journal phases: the folders are being moved aside, the new ones are being moved in, the new library waits
// for its first load, the previous library is being restored.
const QString PhaseMoving = QStringLiteral("moving");
const QString PhaseCommit = QStringLiteral("commit");
const QString PhaseTrial = QStringLiteral("trial");
const QString PhaseRollback = QStringLiteral("rollback");

constexpr qint64 CopyChunkBytes = 256 * 1024;

// The new library itself cannot be loaded: retrying the same archive would not help.
class BrokenLibrary : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const QString &text) { throw std::runtime_error(text.toStdString()); }

QString dataPathFile(const QString &name) { return Paths::dataPath() + QLatin1Char('/') + name; }

QStringList liveFolders() { return {Paths::libraryDir(), Paths::dataDir()}; }

struct Journal
{
    QString phase;
    QString version;
};

Journal readJournal()
{
    QFile file(dataPathFile(JournalName));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    return {lines.value(0).trimmed(), lines.value(1).trimmed()};
}

void writeTextFile(const QString &path, const QString &text)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit())
        fail(QStringLiteral("Can not write ") + path + QStringLiteral(". Reason: ") + file.errorString());
}

void writeJournal(const QString &phase, const QString &version)
{
    writeTextFile(dataPathFile(JournalName), phase + QLatin1Char('\n') + version + QLatin1Char('\n'));
}

void removeJournal() { QFile::remove(dataPathFile(JournalName)); }

QString readTextFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

void removeFolder(const QString &path)
{
    QDir dir(path);
    if (dir.exists() && !dir.removeRecursively())
        fail(QStringLiteral("Can not remove path ") + path);
}

void moveFolder(const QString &from, const QString &to)
{
    if (!QDir().rename(from, to))
        fail(QStringLiteral("Can not move ") + from + QStringLiteral(" to ") + to);
}

// Puts `from` in the place of `to`; an empty `to` (start-up creates the live folders) gives way.
void moveIntoPlace(const QString &from, const QString &to)
{
    if (QFileInfo::exists(to) && !QDir().rmdir(to))
        fail(QStringLiteral("Can not move ") + from + QStringLiteral(" to ") + to);
    moveFolder(from, to);
}

bool isSymLink(const QuaZipFileInfo64 &info)
{
    constexpr quint32 TypeMask = 0170000;
    constexpr quint32 SymLinkType = 0120000;
    return ((info.externalAttr >> 16) & TypeMask) == SymLinkType;
}

void removeArchive()
{
    const QString archive = archivePath();
    if (QFile::exists(archive) && !QFile::remove(archive))
        LOG_WARNING(QStringLiteral("Can't remove ") + archive);
    QFile::remove(dataPathFile(OfferedVersionName));
}

// The new folders replace the live ones; the archive goes before the new library is tried, so a kill from
// here on never installs the same archive over the folders kept for a rollback.
void moveNewFoldersIn(const QString &version)
{
    for (const QString &live : liveFolders()) {
        if (QFileInfo::exists(live + StagingSuffix))
            moveIntoPlace(live + StagingSuffix, live);
    }
    removeArchive();
    writeJournal(PhaseTrial, version);
}

void moveOldFoldersBack()
{
    for (const QString &live : liveFolders()) {
        if (QFileInfo::exists(live + PreviousSuffix))
            moveIntoPlace(live + PreviousSuffix, live);
    }
    for (const QString &live : liveFolders())
        removeFolder(live + StagingSuffix);
    removeJournal();
}

void restorePrevious(const QString &version)
{
    for (const QString &live : liveFolders()) {
        if (!QFileInfo::exists(live + PreviousSuffix))
            continue;
        removeFolder(live);
        moveFolder(live + PreviousSuffix, live);
    }
    if (!version.isEmpty())
        writeTextFile(dataPathFile(RejectedVersionName), version);
    removeJournal();
}

void swapIn(const QString &version)
{
    for (const QString &live : liveFolders())
        removeFolder(live + PreviousSuffix);
    writeJournal(PhaseMoving, version);
    try {
        for (const QString &live : liveFolders()) {
            if (QFileInfo::exists(live))
                moveFolder(live, live + PreviousSuffix);
        }
    } catch (...) {
        moveOldFoldersBack();
        throw;
    }
    writeJournal(PhaseCommit, version);
    moveNewFoldersIn(version);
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

void probeLibrary(const QString &directory)
{
    if (!QFile::exists(directory + QLatin1Char('/') + Platform::libraryFileName()))
        return;
    try {
        AnalyticsLibrary library(directory, Platform::libraryFileName(), Constants::companionLibraryName);
        if (!library.isLoaded())
            throw BrokenLibrary("the new analytics library can not be loaded: " +
                                library.library().errorString().toStdString());
    } catch (const AnalyticsLibraryException &error) {
        throw BrokenLibrary(std::string("the new analytics library can not be loaded: ") + error.what());
    }
}

} // namespace

QString archivePath() { return dataPathFile(QStringLiteral("analytics.zip")); }

void extractArchivePrefix(const QString &archive, const QString &prefix, const QString &destination)
{
    QuaZip zip(archive);
    if (!zip.open(QuaZip::mdUnzip))
        fail(QStringLiteral("Can not open archive ") + archive);

    // Every name is checked before the first byte is written.
    qint64 total = 0;
    QuaZipFileInfo64 info;
    bool more = zip.goToFirstFile();
    for (; more; more = zip.goToNextFile()) {
        if (!zip.getCurrentFileInfo(&info))
            fail(QStringLiteral("Can not read archive ") + archive);
        if (isUnsafeEntryName(info.name))
            fail(QStringLiteral("Entry would be written outside its folder: ") + info.name);
        if (isSymLink(info))
            fail(QStringLiteral("Entry is a symbolic link: ") + info.name);
        if (info.name.startsWith(prefix))
            total += qint64(info.uncompressedSize);
    }
    if (zip.getZipError() != UNZ_OK)
        fail(QStringLiteral("Can not read archive ") + archive);
    if (total > MaxExtractedBytes)
        fail(QStringLiteral("Archive is too large: ") + archive);

    if (!QDir(destination).exists() && !QDir().mkpath(destination))
        fail(QStringLiteral("Can not create path ") + destination);
    const QString base = destination.endsWith(QLatin1Char('/')) ? destination : destination + QLatin1Char('/');

    QByteArray buffer(int(CopyChunkBytes), Qt::Uninitialized);
    qint64 written = 0;
    for (more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        const QString name = zip.getCurrentFileName();
        const EntryTarget target = mapEntryName(name, prefix);
        if (target.kind == EntryTarget::Outside)
            continue;
        if (target.kind == EntryTarget::Unsafe)
            fail(QStringLiteral("Entry would be written outside its folder: ") + name);
        const QString path = base + target.relativePath;
        if (target.kind == EntryTarget::Directory) {
            if (!QDir().mkpath(path))
                fail(QStringLiteral("Can not create directory"));
            continue;
        }

        QuaZipFile entry(&zip);
        if (!entry.open(QIODevice::ReadOnly))
            fail(QStringLiteral("Can not extract file ") + name);
        if (QFileInfo::exists(path) && !QFile::remove(path))
            fail(QStringLiteral("Can not remove file ") + path);
        const QString parent = QFileInfo(path).absolutePath();
        if (!QDir().mkpath(parent))
            fail(QStringLiteral("Can not create path ") + parent);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            fail(file.errorString());
        // Streamed in chunks with a bound, whatever sizes the archive claims.
        for (;;) {
            const qint64 read = entry.read(buffer.data(), buffer.size());
            if (read < 0)
                fail(QStringLiteral("Can not extract file ") + name);
            if (read == 0)
                break;
            written += read;
            if (written > MaxExtractedBytes)
                fail(QStringLiteral("Archive is too large: ") + archive);
            if (file.write(buffer.constData(), read) != read)
                fail(file.errorString());
        }
        entry.close();
        // A damaged entry shows here, as a checksum error.
        if (entry.getZipError() != UNZ_OK)
            fail(QStringLiteral("Can not extract file ") + name);
        if (!file.flush())
            fail(file.errorString());
        file.close();
    }
    zip.close();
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
        extractArchivePrefix(archive, QStringLiteral("data/"), Paths::dataDir() + StagingSuffix + QLatin1Char('/'));
        LOG_VERBOSE(QStringLiteral("Extract files from: ") + archive + QStringLiteral("/data") + QStringLiteral("\n") +
                    QStringLiteral("to ") + Paths::dataDir());
        extractArchivePrefix(archive, Platform::archivePrefix(),
                             Paths::libraryDir() + StagingSuffix + QLatin1Char('/'));
        LOG_VERBOSE(QStringLiteral("Extract files from ") + archive + QLatin1Char('/') + Platform::archivePrefix() +
                    QStringLiteral("\n") + QStringLiteral("to ") + Paths::libraryDir());
        for (const QString &live : liveFolders()) {
            QDir().mkpath(live + StagingSuffix);
            if (QFileInfo::exists(live))
                keepLiveFiles(live, live + StagingSuffix);
        }
        probeLibrary(Paths::libraryDir() + StagingSuffix);
        swapIn(version);
        LOG_INFO("Analytics library is sucessfuly installed");
        return true;
    } catch (const BrokenLibrary &error) {
        LOG_ERROR(QStringLiteral("Can't install analytics library. Reason: ") + QString::fromStdString(error.what()));
        // The same archive would fail again: it goes, and its version is not downloaded again.
        removeArchive();
        if (!version.isEmpty())
            writeTextFile(dataPathFile(RejectedVersionName), version);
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

void recoverInterruptedInstallation()
{
    const Journal journal = readJournal();
    try {
        if (journal.phase == PhaseMoving) {
            moveOldFoldersBack();
            LOG_WARNING("An interrupted library installation was undone");
        } else if (journal.phase == PhaseCommit) {
            moveNewFoldersIn(journal.version);
            LOG_WARNING("An interrupted library installation was completed");
        } else if (journal.phase == PhaseRollback) {
            restorePrevious(journal.version);
            LOG_WARNING("An interrupted library rollback was completed");
        } else {
            for (const QString &live : liveFolders())
                removeFolder(live + StagingSuffix);
        }
    } catch (const std::exception &error) {
        LOG_ERROR(QStringLiteral("Can't recover the library installation. Reason: ") +
                  QString::fromStdString(error.what()));
    }
}

LoadCheck checkInstalledLibrary(bool loaded)
{
    const Journal journal = readJournal();
    if (journal.phase != PhaseTrial)
        return LoadCheck::Kept;
    if (loaded) {
        removeJournal();
        return LoadCheck::Kept;
    }
    LOG_ERROR(QStringLiteral("Installed analytics library ") + journal.version +
              QStringLiteral(" can not be loaded. Restore the previous one"));
    try {
        writeJournal(PhaseRollback, journal.version);
        restorePrevious(journal.version);
    } catch (const std::exception &error) {
        LOG_ERROR(QStringLiteral("Can't restore the previous analytics library. Reason: ") +
                  QString::fromStdString(error.what()));
        return LoadCheck::Kept;
    }
    return LoadCheck::RolledBack;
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

} // namespace LibraryInstaller
