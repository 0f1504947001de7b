// The client controller with the real analytics library against the real development server: losing the
// server and finding it again, a connection gone silent, a locked connection and a hung analytics thread.
#include "clientharness.h"
#include "core/kestrelonclient.h"
#include "logcapture.h"
#include "tcprelay.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A listener whose accept queue is full: the kernel drops every further connection attempt without an
// answer, so a connect to it neither succeeds nor fails until its caller gives up.
class StalledListener
{
public:
    StalledListener() = default;
    ~StalledListener()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    StalledListener(const StalledListener &) = delete;
    StalledListener &operator=(const StalledListener &) = delete;

    bool open()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), size) != 0 || ::listen(m_fd, 0) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return false;
        m_port = ntohs(address.sin_port);
        m_filler.connectToHost(QHostAddress::LocalHost, m_port);
        return m_filler.waitForConnected(2000);
    }
    quint16 port() const { return m_port; }

private:
    int m_fd = -1;
    quint16 m_port = 0;
    QTcpSocket m_filler;
};

} // namespace

using namespace KestrelonStatus;

class TestClientConnection : public QObject
{
    Q_OBJECT

private slots:
    void serverGoesAwayAndComesBack();
    void silentConnectionIsDropped();
    void connectionLock_data();
    void connectionLock();
    void lockProbeNeverHoldsUpTheClient();
    void hungAnalyticsThreadRestartsTheProgram_data();
    void hungAnalyticsThreadRestartsTheProgram();
};

void TestClientConnection::serverGoesAwayAndComesBack()
{
    ClientHarness h;
    QVERIFY(h.startServer());
    ClientHarness::writeConfig();
    h.startClient();
    const qint64 id = h.registerDevice();
    QVERIFY2(id > 0, qPrintable(h.describe()));
    const QString key = h.client()->getConfig()->analyticsKey;

    h.server.stop();
    // Attempt, pause, wait: the waiting state is the one that shows "No connection".
    QVERIFY2(h.waitForTop(Connecting), qPrintable(h.describe()));
    QVERIFY2(h.waitForTop(NoConnection), qPrintable(h.describe()));
    const Status noConnection = h.statuses().top();
    QVERIFY2(noConnection.description.contains(QStringLiteral("requires following ports to be opened")),
             qPrintable(noConnection.description));
    // The session survives a lost connection; only the server can end it.
    QVERIFY(h.hasStatus(SessionOk));

    // The user's refresh tries at once instead of waiting.
    LogCapture log;
    h.client()->receiveRefresh();
    QVERIFY(log.contains('I', QStringLiteral("Force reconnect by user")));
    QVERIFY2(h.waitForTop(Connecting, 1000), qPrintable(h.describe()));

    QVERIFY(h.restartServer());
    QVERIFY2(h.waitForStatus(ConnectionOk, 30000), qPrintable(h.describe()));
    QTRY_VERIFY_WITH_TIMEOUT(h.server.device(id).value(QStringLiteral("connected")).toBool(), 20000);
    QCOMPARE(h.client()->getConfig()->analyticsKey, key);
    QVERIFY2(h.waitForTop(CameraOk), qPrintable(h.describe()));
}

void TestClientConnection::silentConnectionIsDropped()
{
    ClientHarness h;
    // No heartbeats from the server, so only the client's own probe can show that the link still works.
    QVERIFY(h.startServer({QStringLiteral("--heartbeat-ms"), QStringLiteral("0")}));
    TcpRelay relay(h.server.wsPort());
    QVERIFY(relay.listen());
    ClientHarness::writeConfig();
    h.settings.serverPort = relay.port();
    h.settings.livenessPeriodMs = 600;
    h.startClient();
    QVERIFY2(h.registerDevice() > 0, qPrintable(h.describe()));

    // A quiet but answering server keeps the connection.
    LogCapture quiet;
    QTest::qWait(h.settings.livenessPeriodMs * 4);
    QVERIFY(h.hasStatus(ConnectionOk));
    QVERIFY(!quiet.contains('E', QStringLiteral("Unconnect by inactivity")));

    LogCapture log;
    relay.setPaused(true);
    QTRY_VERIFY_WITH_TIMEOUT(log.contains('E', QStringLiteral("Unconnect by inactivity. Last read at ")), 10000);
    QVERIFY2(h.waitForTop(Connecting), qPrintable(h.describe()));

    relay.setPaused(false);
    QVERIFY2(h.waitForStatus(ConnectionOk, 30000), qPrintable(h.describe()));
}

void TestClientConnection::connectionLock_data()
{
    QTest::addColumn<bool>("probeAnswers");
    QTest::addColumn<int>("exitCode");

    QTest::newRow("server reachable") << true << (KestrelonClient::RestartReasonConnectionLock | 0x7);
    QTest::newRow("server gone") << false << -1;
}

void TestClientConnection::connectionLock()
{
    QFETCH(bool, probeAnswers);
    QFETCH(int, exitCode);

    ClientHarness h;
    QVERIFY(h.startServer());
    TcpRelay relay(h.server.wsPort());
    QVERIFY(relay.listen());
    ClientHarness::writeConfig();
    h.settings.serverPort = relay.port();
    h.settings.connectionLockAfterMs = 1500;
    h.settings.connectionLockProbeTimeoutMs = 1000;
    h.startClient();
    QVERIFY2(h.registerDevice() > 0, qPrintable(h.describe()));

    // The transport can no longer get through; the probe port answers only while the server runs.
    LogCapture log;
    relay.close();
    if (!probeAnswers)
        h.server.stop();
    QElapsedTimer sinceDisconnect;
    sinceDisconnect.start();
    QCOMPARE(h.runUntilExit(8000), exitCode);
    if (probeAnswers) {
        QVERIFY(sinceDisconnect.elapsed() >= h.settings.connectionLockAfterMs);
        QVERIFY(
            log.contains('E', QStringLiteral("Server is availabel, but socket not connected. Restart application")));
        QCOMPARE(h.statuses().list.size(), 1);
        QCOMPARE(h.statuses().top().code, int(Restarting));
    } else {
        QVERIFY(log.contains('I', QStringLiteral("No access to 127.0.0.1 no need to restart")));
    }
}

void TestClientConnection::lockProbeNeverHoldsUpTheClient()
{
    StalledListener stalled;
    QVERIFY(stalled.open());
    {
        QTcpSocket check;
        check.connectToHost(QHostAddress::LocalHost, stalled.port());
        QVERIFY2(!check.waitForConnected(300), "the stalled listener answers; the probe would not stall");
    }

    ClientHarness h;
    QVERIFY(h.startServer());
    TcpRelay relay(h.server.wsPort());
    QVERIFY(relay.listen());
    ClientHarness::writeConfig();
    h.settings.serverPort = relay.port();
    h.settings.lockProbePort = stalled.port();
    h.settings.connectionLockAfterMs = 500;
    h.settings.connectionLockProbeTimeoutMs = 3000;
    h.startClient();
    QVERIFY2(h.registerDevice() > 0, qPrintable(h.describe()));

    LogCapture log;
    relay.close();
    // The client's thread runs the whole program: it must keep turning while the probe waits.
    QElapsedTimer sinceTick;
    sinceTick.start();
    qint64 longestGap = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, &ticker, [&] { longestGap = qMax(longestGap, sinceTick.restart()); });
    ticker.start(10);
    QTRY_VERIFY_WITH_TIMEOUT(log.contains('I', QStringLiteral("No access to 127.0.0.1 no need to restart")), 15000);
    QVERIFY(log.contains('I', QStringLiteral("Try dry connect to server 127.0.0.1")));
    QVERIFY2(longestGap < 1000, qPrintable(QString::number(longestGap)));
    QCOMPARE(log.count('I', QStringLiteral("Finish connecting")), 1);
}

void TestClientConnection::hungAnalyticsThreadRestartsTheProgram_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("minimumDelayMs");

    QTest::newRow("first start") << QStringList() << 0;
    // A process that is itself the result of a restart waits before it restarts again.
    QTest::newRow("after a restart") << QStringList{QStringLiteral("-restart")} << 1000;
}

void TestClientConnection::hungAnalyticsThreadRestartsTheProgram()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, minimumDelayMs);

    ClientHarness h;
    QVERIFY(h.startServer());
    ClientHarness::writeConfig();
    h.settings.arguments = arguments;
    h.settings.restartWaitMs = minimumDelayMs;
    h.settings.threadWatchdogMs = 1500;
    h.settings.pongIntervalMs = 500;
    h.startClient();
    QVERIFY2(h.registerDevice() > 0, qPrintable(h.describe()));
    QVERIFY2(h.waitForTop(CameraOk), qPrintable(h.describe()));
    // Pongs keep the watchdog quiet while the thread turns.
    QTest::qWait(h.settings.threadWatchdogMs * 2);
    QVERIFY(h.hasStatus(CameraOk));

    // The camera check blocks inside the library for longer than the watchdog waits.
    qputenv("ANALYTICS_HANG", "Analytics_getStatus:6000");
    QElapsedTimer sinceRestartAsked;
    QObject::connect(h.client(), &KestrelonClient::restartingApplication, h.client(),
                     [&sinceRestartAsked] { sinceRestartAsked.start(); });
    const int code = h.runUntilExit(15000);
    qunsetenv("ANALYTICS_HANG");
    QCOMPARE(code, KestrelonClient::RestartReasonThreadHung | 0x7);
    QVERIFY(sinceRestartAsked.isValid());
    QVERIFY(sinceRestartAsked.elapsed() >= minimumDelayMs);
    QCOMPARE(h.statuses().top().code, int(Restarting));
}

QTEST_GUILESS_MAIN(TestClientConnection)
#include "tst_clientconnection.moc"
