/*
 * Gives the installer steps their shared file operations and the two ways they fail: fail throws
 * std::runtime_error, refuse throws RefusedArchive. Writes and renames are followed by a flush of
 * the parent folder, so the new directory entry reaches the disk too. A rename first asks the step
 * check, which setStepCheck can replace; a refused step fails just like a rename the system
 * refused.
 */
#include "modules/installer/installerfiles.h"

#include "common/logger.h"
#include "common/paths.h"
#include "platform/durability.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace LibraryInstaller {
namespace {

StepCheck &stepCheck()
{
    // Empty until setStepCheck sets it.
    static StepCheck check;
    return check;
}

void syncParent(const QString &path)
{
    const QString parent = QFileInfo(path).absolutePath();
    if (!Durability::syncToDisk(parent))
        LOG_WARNING(QStringLiteral("Can't flush ") + parent + QStringLiteral(" to the disk"));
}

} // namespace

void fail(const QString &text) { throw std::runtime_error(text.toStdString()); }
void refuse(const QString &text) { throw RefusedArchive(text.toStdString()); }

QString archivePath() { return dataPathFile(QStringLiteral("analytics.zip")); }

void setStepCheck(StepCheck check) { stepCheck() = std::move(check); }

// With no check set, every step is allowed.
bool stepAllowed(const QString &step) { return !stepCheck() || stepCheck()(step); }

QString dataPathFile(const QString &name) { return Paths::dataPath() + QLatin1Char('/') + name; }

QStringList liveFolders() { return {Paths::libraryDir(), Paths::dataDir()}; }

// QSaveFile flushes the file before its rename; the folder holds the rename.
void writeTextFile(const QString &path, const QString &text)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit())
        fail(QStringLiteral("Can not write ") + path + QStringLiteral(". Reason: ") + file.errorString());
    syncParent(path);
}

QString readTextFile(const QString &path)
{
    QFile file(path);
    // A missing or unreadable file reads as an empty string; trimming drops the trailing newline.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

void removeFolder(const QString &path)
{
    QDir dir(path);
    // A folder that does not exist is not an error.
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

void moveIntoPlace(const QString &from, const QString &to)
{
    // rmdir removes only an empty folder, so a non-empty `to` fails instead of being replaced.
    if (QFileInfo::exists(to) && !QDir().rmdir(to))
        fail(QStringLiteral("Can not move ") + from + QStringLiteral(" to ") + to);
    moveFolder(from, to);
}

void removeArchive()
{
    const QString archive = archivePath();
    if (QFile::exists(archive) && !QFile::remove(archive))
        LOG_WARNING(QStringLiteral("Can't remove ") + archive);
    // Removed without checking the result.
    QFile::remove(dataPathFile(OfferedVersionName));
}

} // namespace LibraryInstaller
