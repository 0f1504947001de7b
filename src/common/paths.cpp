#include "common/paths.h"

#include "common/constants.h"

#include <QStandardPaths>

namespace {

struct PathSet
{
    QString installPath;
    QString dataPath;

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

} // namespace

namespace Paths {

void init(const QString &installPath)
{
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

} // namespace Paths
