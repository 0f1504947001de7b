#include "modules/installer/installjournal.h"

#include "common/logger.h"
#include "modules/installer/installerfiles.h"

#include <QFile>
#include <QFileInfo>

namespace LibraryInstaller {
namespace {

// Journal phases: the folders are being moved aside, the new ones are being moved in, the new library waits
// for its first load, its first load has begun, it waits for its first login, the previous library is being
// restored.
const QString PhaseMoving = QStringLiteral("moving");
const QString PhaseCommit = QStringLiteral("commit");
const QString PhaseTrial = QStringLiteral("trial");
const QString PhaseLoading = QStringLiteral("loading");
// The new library loaded; the transport lives in it, so it is kept only once it has logged in.
const QString PhaseLogin = QStringLiteral("login");
const QString PhaseRollback = QStringLiteral("rollback");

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

void writeJournal(const QString &phase, const QString &version)
{
    if (!stepAllowed(QStringLiteral("journal ") + phase))
        fail(QStringLiteral("Can not write ") + dataPathFile(JournalName));
    writeTextFile(dataPathFile(JournalName), phase + QLatin1Char('\n') + version + QLatin1Char('\n'));
}

void removeJournal() { QFile::remove(dataPathFile(JournalName)); }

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

bool markTrialLoad()
{
    const Journal journal = readJournal();
    if (journal.phase == PhaseLoading || journal.phase == PhaseLogin) {
        LOG_ERROR(QStringLiteral("Installed analytics library ") + journal.version +
                  (journal.phase == PhaseLoading ? QStringLiteral(" did not finish its first load")
                                                 : QStringLiteral(" did not log in at its first start")) +
                  QStringLiteral(". Restore the previous one"));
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

bool awaitingFirstLogin() { return readJournal().phase == PhaseLogin; }

void confirmInstalledLibrary()
{
    const Journal journal = readJournal();
    if (journal.phase != PhaseLogin)
        return;
    removeJournal();
    LOG_INFO(QStringLiteral("Installed analytics library ") + journal.version +
             QStringLiteral(" logged in: it is kept"));
}

LoadCheck checkInstalledLibrary(const QSharedPointer<AnalyticsLibrary> &library)
{
    const Journal journal = readJournal();
    if (journal.phase != PhaseTrial && journal.phase != PhaseCommit && journal.phase != PhaseLoading)
        return LoadCheck::Kept;
    const QString reason = unusableReason(library);
    if (reason.isEmpty()) {
        // Where the mark can not be written (a full disk) the library is kept at once rather than taken for
        // one that never logged in.
        try {
            writeJournal(PhaseLogin, journal.version);
        } catch (const std::exception &error) {
            LOG_WARNING(QString::fromStdString(error.what()));
            removeJournal();
        }
        return LoadCheck::Kept;
    }
    LOG_ERROR(QStringLiteral("Installed analytics library ") + journal.version +
              QStringLiteral(" can not be loaded. Restore the previous one"));
    LOG_ERROR(reason);
    // The library loaded now is the new one: once anything of the previous is back, only a restart loads it.
    return rollBack(journal.version) ? LoadCheck::RolledBack : LoadCheck::Kept;
}

} // namespace LibraryInstaller
