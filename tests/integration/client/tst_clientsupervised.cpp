// The real program under a stand-in for the user's service manager: it says when it is ready, proves it
// lives only while its work advances, restarts itself in place, and says when it stops.
#include "common/kestrelonclientconfig.h"
#include "devserverprocess.h"
#include "notifysocket.h"
#include "platform/platform.h"
#include "runningdevice.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {
const QString Ready = QStringLiteral("READY=1");
const QString Alive = QStringLiteral("WATCHDOG=1");
// Short, so that a stall shows in seconds: the analytics thread's allowance is then 2500 ms, the pings 500 ms apart.
const QString WatchdogUs = QStringLiteral("3000000");
} // namespace

class TestClientSupervised : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void stuckAnalyticsThreadStopsTheProofOfLife();
    void restartsInPlace();
    void stopsCleanlyWhenTheSessionEnds();

private:
    void prepareDevice(RunningDevice &device, NotifySocket &socket);

    std::unique_ptr<QTemporaryDir> m_home;
};

void TestClientSupervised::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
}

void TestClientSupervised::prepareDevice(RunningDevice &device, NotifySocket &socket)
{
    QVERIFY(socket.isListening());
    QVERIFY(device.prepareScene(QStringLiteral("sim://persons=2&seed=3&size=320x240")));
    device.program.setEnvironment(QStringLiteral("NOTIFY_SOCKET"), socket.address());
    device.program.setEnvironment(QStringLiteral("WATCHDOG_USEC"), WatchdogUs);
}

void TestClientSupervised::stuckAnalyticsThreadStopsTheProofOfLife()
{
    DevServerProcess server;
    QVERIFY(server.start());
    NotifySocket socket;
    RunningDevice device(m_home->path());
    device.server = &server;
    prepareDevice(device, socket);
    // Once the analytics run, the first person query (the broadcast's) blocks the analytics thread for good,
    // as a library that hangs would.
    device.program.setEnvironment(QStringLiteral("ANALYTICS_HANG"), QStringLiteral("Analytics_getPersons"));
    device.startRegistered();

    QTRY_COMPARE_WITH_TIMEOUT(socket.count(Ready), 1, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(socket.count(Alive) >= 3, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(socket.since(Alive) > 2000, 30000);
    const int pings = socket.count(Alive);
    QTest::qWait(2000);
    QCOMPARE(socket.count(Alive), pings);
    QTRY_COMPARE_WITH_TIMEOUT(device.logCount(QStringLiteral("The analytics thread has not advanced for ")), 1, 5000);
    // The rest of the program still runs: only the service manager's watchdog can bring it back.
    QVERIFY(device.program.isRunning());
}

void TestClientSupervised::restartsInPlace()
{
    // A folder where the image channel's endpoint belongs: the worker ends the loop with code 1, a restart.
    const QString runtime = m_home->path() + QStringLiteral("/runtime");
    QVERIFY(QDir().mkpath(runtime + QStringLiteral("/Kestrelon/kestrelonImageServer/blocked")));
    for (const QString &folder : QStringList{runtime, runtime + QStringLiteral("/Kestrelon")})
        QVERIFY(
            QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    DevServerProcess server;
    QVERIFY(server.start());
    NotifySocket socket;
    RunningDevice device(m_home->path());
    device.server = &server;
    prepareDevice(device, socket);
    device.start();
    const qint64 pid = device.program.pid();

    // The same process with the marker flag, never a detached copy outside the manager's view. Short-lived
    // children carry the tag too (a library trial, the autostart's systemctl): only the program's own kind counts.
    QTRY_VERIFY_WITH_TIMEOUT(ProgramProcess::commandLine(pid).contains(QStringLiteral("-restart")), 30000);
    const QString program = ProgramProcess::commandLine(pid).value(0);
    for (qint64 other : device.program.taggedProcesses()) {
        const QStringList line = ProgramProcess::commandLine(other);
        QVERIFY2(other == pid || line.value(0) != program || line.contains(QStringLiteral("-try-library")),
                 qPrintable(line.join(QLatin1Char(' '))));
    }
    QVERIFY(device.logCount(QStringLiteral("Restart in place under the service manager")) >= 1);
    QCOMPARE(device.logCount(QStringLiteral("Somthing failed when going to restart")), 0);
}

void TestClientSupervised::stopsCleanlyWhenTheSessionEnds()
{
    DevServerProcess server;
    QVERIFY(server.start());
    NotifySocket socket;
    RunningDevice device(m_home->path());
    device.server = &server;
    prepareDevice(device, socket);
    // Under LeakSanitizer the offscreen screen, which Qt never frees, would turn the exit code into 1.
    device.program.setEnvironment(QStringLiteral("ASAN_OPTIONS"),
                                  qEnvironmentVariable("ASAN_OPTIONS") + QStringLiteral(":detect_leaks=0"));
    device.start();
    QTRY_COMPARE_WITH_TIMEOUT(socket.count(Ready), 1, 30000);

    // The session ends: a clean stop that the manager hears of and, with exit code 0, does not restart.
    ::kill(pid_t(device.program.pid()), SIGTERM);
    QVERIFY(device.program.waitForFinished(30000));
    QCOMPARE(device.program.exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(socket.states().last(), QStringLiteral("STOPPING=1"), 5000);
}

QTEST_GUILESS_MAIN(TestClientSupervised)
#include "tst_clientsupervised.moc"
