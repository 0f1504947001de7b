// The real program, the real development server and the real analytics library together: the road of a
// new device from its first start to analytics, and its login with the stored key after a restart.
#include "common/kestrelonclientconfig.h"
#include "devserverprocess.h"
#include "httptestclient.h"
#include "platform/platform.h"
#include "programprocess.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr quint16 ApiPort = 8081;
const QString SimulatedScene = QStringLiteral("sim://persons=3&seed=7");

QJsonObject deviceStatus()
{
    const HttpReply reply = HttpTestClient::get(ApiPort, "/getStatus?format=json", 2000);
    return QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("device")).toObject();
}

int personsOnApi()
{
    const HttpReply reply = HttpTestClient::get(ApiPort, "/getPersons?format=json", 2000);
    if (reply.status() != 200)
        return -1;
    return QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("persons")).toArray().size();
}

} // namespace

class TestClientRoad : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void newDeviceRoadAndLoginAfterRestart();
    void restartedCopiesAreFoundAndEnded();
    void restartedCopiesInheritNoDescriptors();

private:
    // A directory where the image channel's endpoint belongs keeps it from listening: the worker ends the
    // event loop with code 1, and every copy restarts the program again.
    static void prepareRestartLoop(ProgramProcess &program, const QString &home);
    KestrelonClientConfig storedConfig() const;
    int logCount(const QString &text) const;

    QTemporaryDir m_home;
    QString m_dataPath;
};

void TestClientRoad::initTestCase()
{
    QVERIFY(m_home.isValid());
    m_dataPath = m_home.path() + QStringLiteral("/data/Kestrelon");
    QVERIFY(QDir().mkpath(m_dataPath + QStringLiteral("/lib")));
    QVERIFY(QDir().mkpath(m_home.path() + QStringLiteral("/tmp")));
    QVERIFY(QDir().mkpath(m_home.path() + QStringLiteral("/runtime")));
    QVERIFY(TestEnv::installLibrary(m_dataPath + QStringLiteral("/lib")));

    KestrelonClientConfig config(m_dataPath + QStringLiteral("/kestrelon.conf"));
    config.analyticsConfig.cameraType = AnalyticsConfig::IpCamera;
    config.analyticsConfig.streamUrl = SimulatedScene;
    config.save();
}

void TestClientRoad::prepareRestartLoop(ProgramProcess &program, const QString &home)
{
    const QString runtime = home + QStringLiteral("/runtime");
    QVERIFY(QDir().mkpath(runtime + QStringLiteral("/Kestrelon/kestrelonImageServer/blocked")));
    for (const QString &folder : QStringList{runtime, runtime + QStringLiteral("/Kestrelon")})
        QVERIFY(
            QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    QVERIFY(QDir().mkpath(home + QStringLiteral("/data")));
    program.setEnvironment(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    program.setEnvironment(QStringLiteral("TMPDIR"), home + QStringLiteral("/tmp"));
    program.setEnvironment(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    program.setEnvironment(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.setEnvironment(QStringLiteral("KESTRELON_SERVER"), QStringLiteral("127.0.0.1:1"));
    // Under LeakSanitizer the offscreen platform's screen, which Qt never frees, would turn every exit code
    // into 1; the code is what this test reads.
    program.setEnvironment(QStringLiteral("ASAN_OPTIONS"),
                           qEnvironmentVariable("ASAN_OPTIONS") + QStringLiteral(":detect_leaks=0"));
}

KestrelonClientConfig TestClientRoad::storedConfig() const
{
    KestrelonClientConfig config(m_dataPath + QStringLiteral("/kestrelon.conf"));
    config.load();
    return config;
}

int TestClientRoad::logCount(const QString &text) const
{
    QFile log(m_dataPath + QStringLiteral("/kestrelon.log"));
    if (!log.open(QIODevice::ReadOnly))
        return 0;
    return QString::fromUtf8(log.readAll()).count(text);
}

void TestClientRoad::newDeviceRoadAndLoginAfterRestart()
{
    DevServerProcess server;
    QVERIFY(server.start());

    ProgramProcess program(TestEnv::binDir() + QStringLiteral("/kestrelon"));
    program.setEnvironment(QStringLiteral("XDG_DATA_HOME"), m_home.path() + QStringLiteral("/data"));
    program.setEnvironment(QStringLiteral("TMPDIR"), m_home.path() + QStringLiteral("/tmp"));
    program.setEnvironment(QStringLiteral("XDG_RUNTIME_DIR"), m_home.path() + QStringLiteral("/runtime"));
    program.setEnvironment(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.setEnvironment(QStringLiteral("KESTRELON_LOG"), QStringLiteral("I"));
    program.setEnvironment(QStringLiteral("KESTRELON_SERVER"),
                           QStringLiteral("127.0.0.1:") + QString::number(server.wsPort()));
    QVERIFY(program.start());

    // No key yet: a PIN is stored and the registration waits on the server.
    QString pin;
    QTRY_VERIFY_WITH_TIMEOUT(!(pin = storedConfig().PIN).isEmpty(), 30000);
    QVERIFY(storedConfig().analyticsKey.isEmpty());
    // Six characters that cannot be mistaken for each other: no letter O, no digit 0.
    QVERIFY2(QRegularExpression(QStringLiteral("^[A-NP-Z1-9]{6}$")).match(pin).hasMatch(), qPrintable(pin));
    QTRY_VERIFY_WITH_TIMEOUT(server.api("GET", QStringLiteral("/api/pins"))
                                 .toObject()
                                 .value(QStringLiteral("pending"))
                                 .toArray()
                                 .contains(pin),
                             30000);

    const qint64 id = server.approvePin(pin);
    QVERIFY(id > 0);
    const QString key = server.device(id).value(QStringLiteral("key")).toString();
    QVERIFY(!key.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(storedConfig().analyticsKey, key, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(server.device(id).value(QStringLiteral("connected")).toBool(), 20000);

    // Logged in, not frozen, analytics running on the simulated scene.
    QTRY_COMPARE_WITH_TIMEOUT(deviceStatus().value(QStringLiteral("status")).toString(), QStringLiteral("OK"), 30000);
    QCOMPARE(deviceStatus().value(QStringLiteral("id")).toVariant().toLongLong(), id);
    QCOMPARE(deviceStatus().value(QStringLiteral("pin")).toString(), pin);
    QTRY_COMPARE_WITH_TIMEOUT(personsOnApi(), 3, 30000);
    QCOMPARE(logCount(QStringLiteral("Generate new pin")), 1);

    // After a restart the stored key logs in at once: no new PIN, nothing waits on the server.
    program.killAll();
    QVERIFY(program.taggedProcesses().isEmpty());
    QVERIFY(program.start());
    QTRY_COMPARE_WITH_TIMEOUT(deviceStatus().value(QStringLiteral("id")).toVariant().toLongLong(), id, 30000);
    QCOMPARE(deviceStatus().value(QStringLiteral("status")).toString(), QStringLiteral("OK"));
    QTRY_COMPARE_WITH_TIMEOUT(personsOnApi(), 3, 30000);
    QCOMPARE(storedConfig().PIN, pin);
    QCOMPARE(storedConfig().analyticsKey, key);
    QCOMPARE(logCount(QStringLiteral("Generate new pin")), 1);
    QVERIFY(
        server.api("GET", QStringLiteral("/api/pins")).toObject().value(QStringLiteral("pending")).toArray().isEmpty());
    QVERIFY(server.device(id).value(QStringLiteral("connected")).toBool());

    program.killAll();
    QVERIFY(program.taggedProcesses().isEmpty());
}

void TestClientRoad::restartedCopiesAreFoundAndEnded()
{
    QTemporaryDir home;
    ProgramProcess program(TestEnv::binDir() + QStringLiteral("/kestrelon"));
    prepareRestartLoop(program, home.path());
    QVERIFY(program.start());

    // The first process ends once the detached copy is under way.
    QVERIFY(program.waitForFinished(30000));
    QCOMPARE(program.exitCode(), 0);
    bool restartedCopySeen = false;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (qint64 pid : program.taggedProcesses())
                restartedCopySeen |= ProgramProcess::commandLine(pid).contains(QStringLiteral("-restart"));
            return restartedCopySeen;
        }(),
        10000);

    program.killAll();
    QVERIFY(program.taggedProcesses().isEmpty());
}

void TestClientRoad::restartedCopiesInheritNoDescriptors()
{
    // The same endless restart loop as above; every copy must start with only what it opens itself.
    QTemporaryDir home;
    ProgramProcess program(TestEnv::binDir() + QStringLiteral("/kestrelon"));
    prepareRestartLoop(program, home.path());
    const QString logPath = home.path() + QStringLiteral("/data/Kestrelon/kestrelon.log");
    // Handed down to the first copy like anything a launcher forgets to close.
    const QString markerPath = home.path() + QStringLiteral("/inherited-marker");
    QFile markerFile(markerPath);
    QVERIFY(markerFile.open(QIODevice::WriteOnly));
    markerFile.close();
    const int marker = ::open(QFile::encodeName(markerPath).constData(), O_RDONLY);
    QVERIFY(marker >= 0);
    QVERIFY(program.start());
    ::close(marker);

    // Copies come and go quickly; look at each one that is seen while the loop runs.
    QSet<qint64> restartedSeen;
    int mostLogDescriptors = 0;
    QSet<QString> inheritedMarker;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 8000 && restartedSeen.size() < 4) {
        for (qint64 pid : program.taggedProcesses()) {
            if (!ProgramProcess::commandLine(pid).contains(QStringLiteral("-restart")))
                continue;
            const QString fdDir = QStringLiteral("/proc/%1/fd").arg(pid);
            int logDescriptors = 0;
            bool any = false;
            for (const QFileInfo &fd :
                 QDir(fdDir).entryInfoList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot)) {
                any = true;
                const QString target = fd.symLinkTarget();
                if (target == logPath)
                    ++logDescriptors;
                if (target == markerPath)
                    inheritedMarker.insert(fd.filePath());
            }
            if (any)
                restartedSeen.insert(pid);
            mostLogDescriptors = qMax(mostLogDescriptors, logDescriptors);
        }
        QTest::qWait(2);
    }
    program.killAll();
    QVERIFY2(restartedSeen.size() >= 3, qPrintable(QString::number(restartedSeen.size())));
    QVERIFY2(inheritedMarker.isEmpty(), qPrintable(QStringList(inheritedMarker.values()).join(QLatin1Char(' '))));
    QVERIFY2(mostLogDescriptors <= 1, qPrintable(QString::number(mostLogDescriptors)));
}

QTEST_GUILESS_MAIN(TestClientRoad)
#include "tst_clientroad.moc"
