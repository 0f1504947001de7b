#include "common/constants.h"
#include "common/paths.h"
#include "fakeclienthost.h"
#include "logcapture.h"
#include "otheruser.h"
#include "platform/localsockets.h"
#include "rep_clientui_replica.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QRemoteObjectNode>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Mode bits and owner of a path, not following a link.
struct stat statOf(const QString &path)
{
    struct stat info = {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info;
}

bool isPrivate(const QString &path)
{
    const struct stat info = statOf(path);
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 0777) == 0700;
}

void setEnv(const char *name, const QString &value)
{
    if (value.isNull())
        qunsetenv(name);
    else
        qputenv(name, QFile::encodeName(value));
}
} // namespace

// Where the local sockets of the client-GUI link and the image channel live: a folder only this user can
// enter, whatever another user has prepared in the shared temp folder.
class TestLocalSockets : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void folderIsPrivate_data();
    void folderIsPrivate();
    void socketPathsFitHoweverDeep_data();
    void socketPathsFitHoweverDeep();
    void otherUserCannotConnect();
    void squattedNamesDoNotStopTheLink();

private:
    QByteArray m_runtime;
    QByteArray m_tmp;
    QTemporaryDir m_scratch{QStringLiteral("/tmp/kls-XXXXXX")};
};

void TestLocalSockets::init()
{
    m_runtime = qgetenv("XDG_RUNTIME_DIR");
    m_tmp = qgetenv("TMPDIR");
    QVERIFY(m_scratch.isValid());
}

void TestLocalSockets::cleanup()
{
    qputenv("XDG_RUNTIME_DIR", m_runtime);
    qputenv("TMPDIR", m_tmp);
    Paths::init(QString());
}

void TestLocalSockets::folderIsPrivate_data()
{
    QTest::addColumn<QString>("runtime");
    QTest::addColumn<int>("runtimeMode");
    QTest::addColumn<QString>("expected");
    // "temp" stands for the temp folder's kestrelon-<uid>.
    QTest::newRow("runtime folder") << QStringLiteral("runtime") << 0700 << QStringLiteral("runtime/Kestrelon");
    QTest::newRow("no runtime folder") << QString() << 0 << QStringLiteral("temp");
    QTest::newRow("runtime folder others may enter") << QStringLiteral("runtime") << 0755 << QStringLiteral("temp");
    QTest::newRow("runtime folder missing") << QStringLiteral("missing") << 0 << QStringLiteral("temp");
}

void TestLocalSockets::folderIsPrivate()
{
    QFETCH(QString, runtime);
    QFETCH(int, runtimeMode);
    QFETCH(QString, expected);
    const QString base = m_scratch.path() + QLatin1Char('/') +
                         QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_'));
    QVERIFY(QDir().mkpath(base + QStringLiteral("/tmp")));
    if (runtimeMode != 0) {
        QVERIFY(QDir().mkpath(base + QLatin1Char('/') + runtime));
        QCOMPARE(::chmod(QFile::encodeName(base + QLatin1Char('/') + runtime).constData(), mode_t(runtimeMode)), 0);
    }
    setEnv("XDG_RUNTIME_DIR", runtime.isNull() ? QString() : base + QLatin1Char('/') + runtime);
    setEnv("TMPDIR", base + QStringLiteral("/tmp"));
    Paths::init(QString());

    const QString want = expected == QLatin1String("temp")
                             ? QString(base + QStringLiteral("/tmp/kestrelon-") + QString::number(::geteuid()))
                             : QString(base + QLatin1Char('/') + expected);
    QCOMPARE(Paths::localServerName(QStringLiteral("replica")), want + QStringLiteral("/replica"));
    QCOMPARE(Paths::remoteObjectsUrl(), QStringLiteral("local:") + want + QStringLiteral("/replica"));
    QVERIFY(isPrivate(want));
    // Asked again, the same folder.
    QCOMPARE(Platform::privateSocketFolder(int(Constants::imageServerName.size())).path, want);
}

void TestLocalSockets::socketPathsFitHoweverDeep_data()
{
    QTest::addColumn<bool>("deepRuntime");
    QTest::addColumn<bool>("deepTemp");
    QTest::addColumn<QString>("expected");
    // "temp" stands for the temp folder's kestrelon-<uid>, "short" for a folder of ours directly under /tmp.
    QTest::newRow("deep runtime folder") << true << false << QStringLiteral("temp");
    QTest::newRow("deep runtime and temp folders") << true << true << QStringLiteral("short");
    QTest::newRow("no runtime folder, deep temp folder") << false << true << QStringLiteral("short");
}

void TestLocalSockets::socketPathsFitHoweverDeep()
{
    QFETCH(bool, deepRuntime);
    QFETCH(bool, deepTemp);
    QFETCH(QString, expected);
    // Each level well below any limit on names; together far beyond the 107 bytes of a socket path.
    QString deep = m_scratch.path();
    while (deep.size() < 200)
        deep += QStringLiteral("/a-checkout-folder-with-a-long-name");
    const QString runtime = deep + QStringLiteral("/runtime");
    const QString shortTemp = m_scratch.path() + QStringLiteral("/tmp");
    const QString temp = deepTemp ? deep + QStringLiteral("/tmp") : shortTemp;
    for (const QString &folder : {runtime, temp, shortTemp}) {
        QVERIFY(QDir().mkpath(folder));
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0700), 0);
    }
    setEnv("XDG_RUNTIME_DIR", deepRuntime ? runtime : QString());
    setEnv("TMPDIR", temp);
    Paths::init(QString());
    LogCapture log;

    const QString name = Paths::localServerName(Constants::imageServerName);
    const QString folder = QFileInfo(name).path();
    if (expected == QLatin1String("temp"))
        QCOMPARE(folder, temp + QStringLiteral("/kestrelon-") + QString::number(::geteuid()));
    else
        QVERIFY2(folder.startsWith(QStringLiteral("/tmp/kestrelon-") + QString::number(::geteuid()) + QLatin1Char('-')),
                 qPrintable(folder));
    QVERIFY(isPrivate(folder));
    QVERIFY2(log.contains('W', QStringLiteral("is too long for socket paths; using ") + folder), qPrintable(folder));
    // Both names of the program fit, and the link comes up through them.
    QVERIFY(QFile::encodeName(Paths::remoteObjectsUrl()).size() - int(qstrlen("local:")) <= 107);
    QLocalServer server;
    QVERIFY2(server.listen(name), qPrintable(server.errorString()));
    QLocalSocket client;
    client.connectToServer(name);
    QVERIFY(client.waitForConnected(5000));

    // Another process of the same environment finds the same folder; another environment a folder of its own.
    QCOMPARE(Platform::privateSocketFolder(int(Constants::imageServerName.size())).path, folder);
    if (expected == QLatin1String("short")) {
        const QString otherTemp = temp + QStringLiteral("-other");
        QVERIFY(QDir().mkpath(otherTemp));
        setEnv("TMPDIR", otherTemp);
        setEnv("XDG_RUNTIME_DIR", QString());
        const QString other = Platform::privateSocketFolder(int(Constants::imageServerName.size())).path;
        QVERIFY(!other.isEmpty());
        QVERIFY2(other != folder, qPrintable(other));
        QDir(other).removeRecursively();
        QDir(folder).removeRecursively();
    }
}

void TestLocalSockets::otherUserCannotConnect()
{
    if (!OtherUser::available())
        QSKIP("needs root to act as another user");
    // Even a socket open to everyone is out of reach inside the folder.
    QLocalServer server;
    server.setSocketOptions(QLocalServer::WorldAccessOption);
    QVERIFY(server.listen(Paths::localServerName(QStringLiteral("replica"))));
    QCOMPARE(OtherUser::connectTo(server.fullServerName()), EACCES);

    // The same socket in an open folder would be reachable: the folder is what keeps the other user out.
    QVERIFY(QFile::setPermissions(m_scratch.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                        QFileDevice::ExeOwner | QFileDevice::ExeOther));
    QLocalServer open;
    open.setSocketOptions(QLocalServer::WorldAccessOption);
    QVERIFY(open.listen(m_scratch.path() + QStringLiteral("/replica")));
    QCOMPARE(OtherUser::connectTo(open.fullServerName()), 0);
}

void TestLocalSockets::squattedNamesDoNotStopTheLink()
{
    const passwd *nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || !nobody)
        QSKIP("needs root to hand files to another user");
    // A shared temp folder where another user already made our folder (open to all) and the bare names.
    const QString tmp = m_scratch.path() + QStringLiteral("/shared");
    QVERIFY(QDir().mkpath(tmp));
    QCOMPARE(::chmod(QFile::encodeName(tmp).constData(), 01777), 0);
    const QString squatted = tmp + QStringLiteral("/kestrelon-") + QString::number(::geteuid());
    QVERIFY(QDir().mkpath(squatted));
    QCOMPARE(::chmod(QFile::encodeName(squatted).constData(), 0777), 0);
    for (const QString &path :
         QStringList{squatted, tmp + QStringLiteral("/replica"), tmp + QStringLiteral("/kestrelonImageServer")}) {
        if (!QFileInfo::exists(path))
            QVERIFY(QDir().mkpath(path));
        QCOMPARE(::chown(QFile::encodeName(path).constData(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    qunsetenv("XDG_RUNTIME_DIR");
    setEnv("TMPDIR", tmp);
    Paths::init(QString());

    const QString url = Paths::remoteObjectsUrl();
    QVERIFY2(!url.contains(squatted + QLatin1Char('/')), qPrintable(url));
    const QString folder = QFileInfo(url.mid(int(qstrlen("local:")))).path();
    QVERIFY2(folder.startsWith(squatted + QLatin1Char('-')), qPrintable(folder));
    QVERIFY(isPrivate(folder));

    // The link between client and GUI still comes up.
    FakeClientHost host;
    QSharedPointer<QRemoteObjectNode> node = host.connectedNode();
    QScopedPointer<ClientUiReplica> ui(node->acquire<ClientUiReplica>());
    QVERIFY(ui->waitForSource(5000));
    QDir(folder).removeRecursively();
}

QTEST_GUILESS_MAIN(TestLocalSockets)
#include "tst_localsockets.moc"
