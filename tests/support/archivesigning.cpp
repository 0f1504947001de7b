/*
 * Runs scripts/sign-library.sh through bash to sign update archives, with the signing key and its
 * rotation successor taken from environment variables. sign and packArguments do nothing when no
 * key is set, so the same test code runs on builds that trust no development key.
 */
#include "archivesigning.h"

#include "testenv.h"

#include <QProcess>
#include <QStringList>

namespace ArchiveSigning {

QString key() { return qEnvironmentVariable("KESTRELON_SIGNING_KEY"); }

QString nextKey() { return qEnvironmentVariable("KESTRELON_SIGNING_KEY_NEXT"); }

namespace {
bool runSign(const QString &archive, const QString &version, const QStringList &keys, bool downgrade)
{
    // The script path is bash's first argument; each key adds its own --key pair, and the archive
    // path is appended last when the process starts.
    QStringList arguments{TestEnv::sourceDir() + QStringLiteral("/scripts/sign-library.sh")};
    for (const QString &key : keys)
        arguments << QStringLiteral("--key") << key;
    arguments << QStringLiteral("--version") << version;
    if (downgrade)
        arguments << QStringLiteral("--downgrade");
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(QStringLiteral("bash"), arguments + QStringList{archive});
    // Success needs all three: the script finishes within 60 seconds, exits normally and returns
    // 0; a time-out, crash or nonzero code gives false.
    return process.waitForFinished(60000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}
} // namespace

bool sign(const QString &archive, const QString &version, const QString &key, bool downgrade)
{
    // An empty key short-circuits to true without starting the script.
    return key.isEmpty() || runSign(archive, version, {key}, downgrade);
}

bool signWith(const QString &archive, const QString &version, const QStringList &keys)
{
    return runSign(archive, version, keys, false);
}

QStringList packArguments(const QString &version)
{
    if (key().isEmpty())
        return {};
    return {QStringLiteral("--sign"), key(), QStringLiteral("--version"), version};
}

} // namespace ArchiveSigning
