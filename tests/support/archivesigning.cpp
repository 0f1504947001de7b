#include "archivesigning.h"

#include "testenv.h"

#include <QProcess>
#include <QStringList>

namespace ArchiveSigning {

QString key() { return qEnvironmentVariable("KESTRELON_SIGNING_KEY"); }

bool sign(const QString &archive, const QString &version, const QString &key, bool downgrade)
{
    if (key.isEmpty())
        return true;
    QStringList arguments{TestEnv::sourceDir() + QStringLiteral("/scripts/sign-library.sh"), QStringLiteral("--key"),
                          key, QStringLiteral("--version"), version};
    if (downgrade)
        arguments << QStringLiteral("--downgrade");
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QStringLiteral("bash"), arguments + QStringList{archive});
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QStringList packArguments(const QString &version)
{
    if (key().isEmpty())
        return {};
    return {QStringLiteral("--sign"), key(), QStringLiteral("--version"), version};
}

} // namespace ArchiveSigning
