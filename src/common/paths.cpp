#include "common/paths.h"

#include "common/constants.h"
#include "platform/localsockets.h"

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
    QMutexLocker locker(&socketFolderLock());
    PathSet &set = paths();
    if (!set.socketFolderKnown) {
        set.socketFolder = Platform::privateSocketFolder();
        set.socketFolderKnown = true;
    }
    return set.socketFolder.isEmpty() ? name : set.socketFolder + QLatin1Char('/') + name;
}

QString remoteObjectsUrl() { return QStringLiteral("local:") + localServerName(Constants::remoteObjectsSocketName); }

} // namespace Paths
