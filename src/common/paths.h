#pragma once

#include <QString>

// Process-wide paths, formed once at start-up from the per-user data location.
// Before init() they are formed from the current environment on first use, which is what tests rely on.
namespace Paths {
void init(const QString &installPath);

QString installPath();
QString dataPath();
QString configFile();
QString logFile();
QString analyticsLogFile();
QString dataDir();
QString tempDir();
QString libraryDir();
QString lockFile();
} // namespace Paths
