/*
 * Holds the program-wide names shared by the start-up, path, logging and networking code. These
 * are file and folder names, the server address fixed at build time, local listener ports, local
 * socket names and command-line flags.
 */
#pragma once

#include <QString>

// Compile-time names and texts shared across the program.
namespace Constants {
// This text also appears in the user-facing message that makeStatus builds for
// TransportLibraryError.
inline const QString applicationName = QStringLiteral("Kestrelon");
inline const QString applicationVersion = QStringLiteral("1.4.1");
inline const QString windowIcon = QStringLiteral(":/icon");

inline const QString dataFolderName = QStringLiteral("Kestrelon");
inline const QString configFileName = QStringLiteral("kestrelon.conf");
inline const QString logFileName = QStringLiteral("kestrelon.log");
inline const QString analyticsLogFileName = QStringLiteral("analytics.log");
inline const QString dataDirName = QStringLiteral("data");
inline const QString tempDirName = QStringLiteral("tmp_client_dir");
inline const QString libraryDirName = QStringLiteral("lib");
// It starts with a separator, so appending it to a folder path that has no trailing slash gives a
// path inside that folder.
inline const QString lockFileName = QStringLiteral("/kestrelon_service.lock");
inline const QString companionLibraryName;

// Both values come from macros that the build must define, or this header does not compile.
inline const QString serverHost = QStringLiteral(KESTRELON_SERVER_HOST);
constexpr int serverPort = KESTRELON_SERVER_PORT;

// Ports of the local listeners.
constexpr quint16 singleInstancePort = 1489;
constexpr quint16 connectionLockProbePort = 1488;
constexpr quint16 httpApiPort = 8081;

// Local sockets, kept in the user's private socket folder (Paths::localServerName).
inline const QString remoteObjectsSocketName = QStringLiteral("replica");
inline const QString imageServerName = QStringLiteral("kestrelonImageServer");

// Command-line flags.
inline const QString flagUpdate = QStringLiteral("-update");
inline const QString flagRestart = QStringLiteral("-restart");
inline const QString flagFailed = QStringLiteral("-failed");
inline const QString flagFullScreen = QStringLiteral("-f");
} // namespace Constants
