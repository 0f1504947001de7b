#include "testenv.h"

#include <QTcpServer>

namespace TestEnv {

QString buildDir() { return qEnvironmentVariable("KESTRELON_BUILD_DIR"); }

QString binDir() { return buildDir() + QStringLiteral("/bin"); }

QString libDir() { return buildDir() + QStringLiteral("/lib"); }

QString sourceDir() { return qEnvironmentVariable("KESTRELON_SOURCE_DIR"); }

quint16 freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

} // namespace TestEnv
