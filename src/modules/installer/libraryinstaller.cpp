#include "modules/installer/libraryinstaller.h"

#include "common/constants.h"
#include "common/logger.h"
#include "common/paths.h"
#include "modules/analytics/analyticsdesktop.h"
#include "modules/analytics/analyticslibrary.h"
#include "modules/installer/archivesignature.h"
#include "modules/installer/entryname.h"
#include "modules/websocket/analyticstransport.h"
#include "platform/durability.h"
#include "platform/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>
#include <QSet>
#include <QVersionNumber>

#include <quazip.h>
#include <quazipfile.h>
#include <quazipfileinfo.h>

#include <cstdio>
#include <limits>
#include <optional>
#include <stdexcept>

namespace LibraryInstaller {
namespace {

const QString JournalName = QStringLiteral("library.install");
const QString OfferedVersionName = QStringLiteral("analytics.zip.version");
const QString RejectedVersionName = QStringLiteral("library.rejected");
const QString FailedAttemptsName = QStringLiteral("library.retry");
// In the library folder, so it is swapped in and rolled back with the library it describes.
const QString InstalledVersionName = QStringLiteral("library.version");
const QString InstalledListName = QStringLiteral("library.list");
const QString StagingSuffix = QStringLiteral(".new");
const QString PreviousSuffix = QStringLiteral(".previous");

// Journal phases: the folders are being moved aside, the new ones are being moved in, the new library waits
// for its first load, the previous library is being restored.
const QString PhaseMoving = QStringLiteral("moving");
const QString PhaseCommit = QStringLiteral("commit");
const QString PhaseTrial = QStringLiteral("trial");
// The first load of the new library has begun.
const QString PhaseLoading = QStringLiteral("loading");
const QString PhaseRollback = QStringLiteral("rollback");

constexpr qint64 CopyChunkBytes = 256 * 1024;
// Fewer, larger hand-overs to the hashing thread.
constexpr qint64 HashedChunkBytes = 1024 * 1024;

// The new library itself cannot be loaded: retrying the same archive would not help.
class BrokenLibrary : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const QString &text) { throw std::runtime_error(text.toStdString()); }
[[noreturn]] void refuse(const QString &text) { throw RefusedArchive(text.toStdString()); }

struct TrialProgram
{
    QString program;
    int timeoutMs = TrialTimeoutMs;
};

TrialProgram &trialProgram()
{
    static TrialProgram trial;
    return trial;
}

StepCheck &stepCheck()
{
    static StepCheck check;
    return check;
}

bool stepAllowed(const QString &step) { return !stepCheck() || stepCheck()(step); }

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

void syncParent(const QString &path)
{
    const QString parent = QFileInfo(path).absolutePath();
    if (!Durability::syncToDisk(parent))
        LOG_WARNING(QStringLiteral("Can't flush ") + parent + QStringLiteral(" to the disk"));
}

// QSaveFile flushes the file before its rename; the folder holds the rename.
void writeTextFile(const QString &path, const QString &text)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit())
        fail(QStringLiteral("Can not write ") + path + QStringLiteral(". Reason: ") + file.errorString());
    syncParent(path);
}

void writeJournal(const QString &phase, const QString &version)
{
    if (!stepAllowed(QStringLiteral("journal ") + phase))
        fail(QStringLiteral("Can not write ") + dataPathFile(JournalName));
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
    const QString step =
        QStringLiteral("rename ") + QFileInfo(from).fileName() + QStringLiteral(" to ") + QFileInfo(to).fileName();
    if (!stepAllowed(step) || !QDir().rename(from, to))
        fail(QStringLiteral("Can not move ") + from + QStringLiteral(" to ") + to);
    syncParent(to);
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
    // The commit journal already makes the first load a trial (checkInstalledLibrary), so a failure here
    // costs nothing and the installation stands.
    try {
        writeJournal(PhaseTrial, version);
    } catch (const std::exception &error) {
        LOG_WARNING(QString::fromStdString(error.what()));
    }
}

// Puts the kept folders back in place, whatever of the new ones got in. Safe to repeat after a kill at any
// point: a live folder is moved aside (into staging, which then goes) before the kept one takes its place.
// `restored` tells, even when it throws, whether a kept folder is back.
void putPreviousBack(bool *restored = nullptr)
{
    for (const QString &live : liveFolders()) {
        if (!QFileInfo::exists(live + PreviousSuffix))
            continue;
        if (QFileInfo::exists(live)) {
            removeFolder(live + StagingSuffix);
            moveFolder(live, live + StagingSuffix);
        }
        moveFolder(live + PreviousSuffix, live);
        if (restored)
            *restored = true;
    }
    for (const QString &live : liveFolders())
        removeFolder(live + StagingSuffix);
}

// The renames need no space, so they are done whatever the disk took before; the refusal is best effort.
void restorePrevious(const QString &version, bool *restored = nullptr)
{
    putPreviousBack(restored);
    recordRejectedVersion(version);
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
        writeJournal(PhaseCommit, version);
        for (const QString &live : liveFolders()) {
            if (QFileInfo::exists(live + StagingSuffix))
                moveIntoPlace(live + StagingSuffix, live);
        }
    } catch (...) {
        // The previous library goes back now, not at the next start: until then the program would run
        // without one. Recording the undo first lets a kill during it finish the undo at the next start.
        try {
            try {
                writeJournal(PhaseMoving, version);
            } catch (const std::exception &) {
                // A full disk: the renames below need no space.
            }
            putPreviousBack();
            removeJournal();
        } catch (const std::exception &error) {
            LOG_ERROR(QStringLiteral("Can't restore the previous analytics library. Reason: ") +
                      QString::fromStdString(error.what()));
        }
        throw;
    }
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

QString trialReason(const QString &directory)
{
    try {
        return unusableReason(QSharedPointer<AnalyticsLibrary>::create(directory, Platform::libraryFileName(),
                                                                       Constants::companionLibraryName));
    } catch (const AnalyticsLibraryException &error) {
        return QString::fromUtf8(error.what());
    }
}

// The library's own fault, whichever way the child ends, refuses it; a child that can not start says nothing
// about the library.
void probeLibrary(const QString &directory)
{
    const TrialProgram &trial = trialProgram();
    QProcess child;
    child.setProcessChannelMode(QProcess::SeparateChannels);
    child.start(trial.program.isEmpty() ? QCoreApplication::applicationFilePath() : trial.program,
                {TrialFlag, directory});
    if (!child.waitForStarted())
        fail(QStringLiteral("Can not start the library trial. Reason: ") + child.errorString());
    if (!child.waitForFinished(trial.timeoutMs)) {
        child.kill();
        child.waitForFinished();
        throw BrokenLibrary("the new analytics library did not load within " + std::to_string(trial.timeoutMs / 1000) +
                            " s");
    }
    if (child.exitStatus() != QProcess::NormalExit)
        throw BrokenLibrary("the new analytics library crashed while it loaded");
    if (child.exitCode() != 0)
        throw BrokenLibrary("the new analytics library can not be loaded: " +
                            QString::fromUtf8(child.readAllStandardOutput()).trimmed().toStdString());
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

bool isNewer(const QString &version, const QString &than)
{
    return QVersionNumber::compare(QVersionNumber::fromString(version), QVersionNumber::fromString(than)) > 0;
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

// The signed list an archive is held to while it is extracted; entries are ticked off as their bytes match.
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

void spend(Budget *budget, quint64 bytes, const QString &archive)
{
    if (bytes > budget->left)
        refuse(QStringLiteral("Archive is too large: ") + archive);
    budget->left -= bytes;
}

// The most of `name` that may be read: its signed size, or what is left of the budget.
quint64 entryLimit(const ManifestCheck *check, const QString &name)
{
    return check ? check->manifest.size.value(name) : std::numeric_limits<quint64>::max();
}

void checkEntryHash(ManifestCheck *check, const QString &name, const QByteArray &digest)
{
    if (digest != check->manifest.sha256.value(name))
        refuse(QStringLiteral("Entry differs from the signed list: ") + name);
    check->checked.insert(name);
}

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
    if (entry.getZipError() != UNZ_OK)
        refuse(QStringLiteral("The archive's signature can not be read"));
    return bytes;
}

// In a build that trusts signing keys: the archive must carry a list signed by one of them, for the version
// the server announced, naming exactly the archive's entries. Their bytes are checked as they are extracted.
// Nothing is written before this passes. Returns false when the build trusts no key.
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
    bool trusted = false;
    for (const QByteArray &key : keys)
        trusted = trusted || verifyEd25519(key, parsed.signedText, parsed.signature);
    if (!trusted)
        refuse(QStringLiteral("The archive is not signed by a trusted key"));
    if (parsed.manifest.version != version)
        refuse(QStringLiteral("The archive is signed for version ") + parsed.manifest.version +
               QStringLiteral(", not for ") + version);
    // Else anyone who can answer the version check could bring back an older library with a known fault.
    const QString installed = installedVersion();
    if (!installed.isEmpty() && !parsed.manifest.downgrade && !isNewer(parsed.manifest.version, installed))
        refuse(QStringLiteral("Version ") + parsed.manifest.version +
               QStringLiteral(" is not newer than the installed ") + installed);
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
    check->entry = signatureEntry;
    check->manifest = std::move(parsed.manifest);
    return true;
}

// The entries extraction did not read (other prefixes, folders): their bytes must match the list too.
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

void extractPrefix(const QString &archive, const QString &prefix, const QString &destination, ManifestCheck *check,
                   Budget *budget);

} // namespace

QString archivePath() { return dataPathFile(QStringLiteral("analytics.zip")); }

void setStepCheck(StepCheck check) { stepCheck() = std::move(check); }

void setTrialProgram(const QString &program, int timeoutMs) { trialProgram() = {program, timeoutMs}; }

int runTrial(const QString &directory)
{
    const QString reason = trialReason(directory);
    std::fputs(reason.toUtf8().constData(), stdout);
    std::fflush(stdout);
    return reason.isEmpty() ? 0 : 1;
}

QString unusableReason(const QSharedPointer<AnalyticsLibrary> &library)
{
    if (!library || !library->isLoaded())
        return library ? library->library().errorString() : QStringLiteral("no library");
    AnalyticsDesktop binding(QString(), 0, QString(), QString(), false, 0, library);
    if (!binding.loadLibrary(QString()))
        return binding.resolveError();
    try {
        for (const char *name : AnalyticsTransport::FunctionNames)
            library->resolve(name);
    } catch (const AnalyticsLibraryException &error) {
        return QString::fromUtf8(error.what());
    }
    if (!binding.tryParameterSet())
        return QStringLiteral("the library makes no parameter set");
    return QString();
}

void extractArchivePrefix(const QString &archive, const QString &prefix, const QString &destination)
{
    Budget budget;
    extractPrefix(archive, prefix, destination, nullptr, &budget);
}

namespace {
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
        // Compared as the entry ends, so a changed entry stops the extraction before the next one.
        if (hashing) {
            hashing->endEntry(name);
            checkEntryHash(check, name, hashing->digests().constLast().second);
        }
        if (!file.flush())
            fail(file.errorString());
        file.close();
    }
    zip.close();
}
} // namespace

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

void recoverInterruptedInstallation()
{
    const Journal journal = readJournal();
    try {
        if (journal.phase == PhaseMoving) {
            putPreviousBack();
            removeJournal();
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

namespace {
// Puts the previous library back; true once anything of it is back.
bool rollBack(const QString &version)
{
    // Without the journal (a full disk) a kill during the renames leaves the trial journal, and the next start
    // tries the library that is live then: the renames go ahead either way.
    try {
        writeJournal(PhaseRollback, version);
    } catch (const std::exception &error) {
        LOG_WARNING(QString::fromStdString(error.what()));
    }
    bool restored = false;
    try {
        restorePrevious(version, &restored);
    } catch (const std::exception &error) {
        LOG_ERROR(QStringLiteral("Can't restore the previous analytics library. Reason: ") +
                  QString::fromStdString(error.what()));
    }
    return restored;
}
} // namespace

bool markTrialLoad()
{
    const Journal journal = readJournal();
    if (journal.phase == PhaseLoading) {
        LOG_ERROR(QStringLiteral("Installed analytics library ") + journal.version +
                  QStringLiteral(" did not finish its first load. Restore the previous one"));
        return rollBack(journal.version);
    }
    // A commit journal is where a trial journal could not be written over it.
    if (journal.phase == PhaseTrial || journal.phase == PhaseCommit) {
        try {
            writeJournal(PhaseLoading, journal.version);
        } catch (const std::exception &error) {
            LOG_WARNING(QString::fromStdString(error.what()));
        }
    }
    return false;
}

LoadCheck checkInstalledLibrary(const QSharedPointer<AnalyticsLibrary> &library)
{
    const Journal journal = readJournal();
    if (journal.phase != PhaseTrial && journal.phase != PhaseCommit && journal.phase != PhaseLoading)
        return LoadCheck::Kept;
    const QString reason = unusableReason(library);
    if (reason.isEmpty()) {
        removeJournal();
        return LoadCheck::Kept;
    }
    LOG_ERROR(QStringLiteral("Installed analytics library ") + journal.version +
              QStringLiteral(" can not be loaded. Restore the previous one"));
    LOG_ERROR(reason);
    // The library loaded now is the new one: once anything of the previous is back, only a restart loads it.
    return rollBack(journal.version) ? LoadCheck::RolledBack : LoadCheck::Kept;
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

namespace {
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
    bool trusted = false;
    for (const QByteArray &key : trustedKeys())
        trusted = trusted || verifyEd25519(key, list.signedText, list.signature);
    if (!trusted)
        return QStringLiteral("its list is not signed by a trusted key");
    const QString prefix = Platform::archivePrefix();
    QByteArray buffer(int(CopyChunkBytes), Qt::Uninitialized);
    for (auto it = list.manifest.sha256.cbegin(); it != list.manifest.sha256.cend(); ++it) {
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

QString installedLibraryMismatch()
{
    // A build that trusts no key has nothing to check against; libcrypto loads only where there is a list.
    if (!signaturesEnforced() || !QFile::exists(Paths::libraryDir() + QLatin1Char('/') + InstalledListName))
        return QString();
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
