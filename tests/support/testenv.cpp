/*
 * Paths are built from environment variables. When a variable is unset, the paths collapse to
 * "/bin" and "/lib".
 */
#include "testenv.h"

#include "platform/platform.h"

#include <QFile>
#include <QTcpServer>

namespace TestEnv {

QString buildDir() { return qEnvironmentVariable("KESTRELON_BUILD_DIR"); }

QString binDir() { return buildDir() + QStringLiteral("/bin"); }

QString libDir() { return buildDir() + QStringLiteral("/lib"); }

QString sourceDir() { return qEnvironmentVariable("KESTRELON_SOURCE_DIR"); }

bool installLibrary(const QString &folder)
{
    for (const QString &name : {Platform::libraryFileName(), QStringLiteral("libanalytics_vision.so")}) {
        // QFile::copy does not overwrite, so the copy fails if the folder already holds either
        // file.
        if (!QFile::copy(libDir() + QLatin1Char('/') + name, folder + QLatin1Char('/') + name))
            return false;
    }
    return true;
}

quint16 freePort()
{
    QTcpServer server;
    // Port 0 lets the system choose. The server closes on return, which frees the port for the
    // caller.
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

} // namespace TestEnv
