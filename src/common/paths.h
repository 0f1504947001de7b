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

// Full name of a local socket ("replica", "kestrelonImageServer") in the user's private socket folder, for
// QLocalServer::listen and QLocalSocket::connectToServer.
QString localServerName(const QString &name);
// The Remote Objects address of the link between client and GUI ("local:" and the "replica" socket).
QString remoteObjectsUrl();
} // namespace Paths
