#include "common/paths.h"

#include "common/constants.h"
#include "common/logger.h"
#include "platform/localsockets.h"

#include <QFile>

#include <QMutex>
#include <QMutexLocker>
#include <QStandardPaths>

namespace {

struct PathSet
{
    QString installPath;
    QString dataPath;
    // Found on first use: the worker thread and the GUI ask for it.
    QString socketFolder;
    bool socketFolderKnown = false;

    PathSet()
        : dataPath(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/') +
                   Constants::dataFolderName)
    {}
};

PathSet &paths()
{
    static PathSet set;
    return set;
}

QString underData(const QString &name) { return paths().dataPath + QLatin1Char('/') + name; }

QMutex &socketFolderLock()
{
    static QMutex lock;
    return lock;
}

} // namespace

namespace Paths {

void init(const QString &installPath)
{
    QMutexLocker locker(&socketFolderLock());
    paths() = PathSet();
    paths().installPath = installPath;
}

QString installPath() { return paths().installPath; }
QString dataPath() { return paths().dataPath; }
QString configFile() { return underData(Constants::configFileName); }
QString logFile() { return underData(Constants::logFileName); }
QString analyticsLogFile() { return underData(Constants::analyticsLogFileName); }
QString dataDir() { return underData(Constants::dataDirName); }
QString tempDir() { return underData(Constants::tempDirName); }
QString libraryDir() { return underData(Constants::libraryDirName); }

QString lockFile() { return QStandardPaths::writableLocation(QStandardPaths::TempLocation) + Constants::lockFileName; }

QString localServerName(const QString &name)
{
    Platform::SocketFolder found;
    QString folder;
    {
        QMutexLocker locker(&socketFolderLock());
        PathSet &set = paths();
        if (!set.socketFolderKnown) {
            const int longestName = int(qMax(QFile::encodeName(Constants::remoteObjectsSocketName).size(),
                                             QFile::encodeName(Constants::imageServerName).size()));
            found = Platform::privateSocketFolder(longestName);
            set.socketFolder = found.path;
            set.socketFolderKnown = true;
        }
        folder = set.socketFolder;
    }
    // Logged outside the lock: the logger forms its own paths.
    for (const QString &warning : qAsConst(found.warnings))
        LOG_WARNING(warning);
    for (const QString &error : qAsConst(found.errors))
        LOG_ERROR(error);
    return folder.isEmpty() ? name : folder + QLatin1Char('/') + name;
}

QString remoteObjectsUrl() { return QStringLiteral("local:") + localServerName(Constants::remoteObjectsSocketName); }

} // namespace Paths
