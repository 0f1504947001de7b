/*
 * Tests AnalyticsTransport, which binds to a transport library and reports the link through
 * WebSocketClient's connected, disconnected and recive signals. Most tests run the library from
 * TestEnv::libDir() against a Server, a QWebSocketServer on localhost. They check signals,
 * errorString, isConnected and the log lines a LogCapture collects. The last two tests load the
 * fake transport instead and fire its callbacks by attempt index, to play reports that arrive
 * late, twice or for an attempt already given up. initTestCase must run first, since most tests
 * reuse m_library.
 */
#include "modules/websocket/analyticstransport.h"

#include "logcapture.h"
#include "modules/analytics/analyticslibrary.h"
#include "platform/platform.h"
#include "testenv.h"

#include <QJsonDocument>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>
#include <QtTest>

namespace {
// Short enough that a test can wait past the time-out, for example 2 × 300 = 600 ms; the reported
// text still says 25 seconds, as connectTimeout checks.
constexpr int shortConnectTimeoutMs = 300;

// The server side of the link, inside the test.
class Server : public QObject
{
    Q_OBJECT

public:
    // Port 0 lets the system pick a free port; a fixed port may be taken, which isListening
    // reports instead of failing here.
    explicit Server(quint16 port = 0)
    {
        m_listening = m_server.listen(QHostAddress::LocalHost, port);
        // Only the latest connection is kept in m_socket; parenting it to the Server deletes it
        // with the Server, and its text messages are appended in arrival order.
        QObject::connect(&m_server, &QWebSocketServer::newConnection, this, [this] {
            m_socket = m_server.nextPendingConnection();
            m_socket->setParent(this);
            QObject::connect(m_socket, &QWebSocket::textMessageReceived, this,
                             [this](const QString &text) { m_received << text; });
        });
    }

    bool isListening() const { return m_listening; }
    quint16 port() const { return m_server.serverPort(); }
    QWebSocket *socket() const { return m_socket; }
    QStringList received() const { return m_received; }

private:
    QWebSocketServer m_server{QStringLiteral("test"), QWebSocketServer::NonSecureMode};
    QWebSocket *m_socket = nullptr;
    QStringList m_received;
    bool m_listening = false;
};

// Each call makes a new AnalyticsLibrary for the platform's library file in the given folder.
QSharedPointer<AnalyticsLibrary> loadLibrary(const QString &directory)
{
    return QSharedPointer<AnalyticsLibrary>(new AnalyticsLibrary(directory, Platform::libraryFileName(), QString()));
}
} // namespace

class TestAnalyticsTransport : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void bindsToTheLibrary_data();
    void bindsToTheLibrary();
    void connectPassesHostAndPort_data();
    void connectPassesHostAndPort();
    void connectTimeout();
    void refusedConnectionKeepsItsReason();
    void lateReportOfAnEndedLinkKeepsTheNewOne();
    void disconnectReason_data();
    void disconnectReason();
    void sendOnlyWhileConnected();
    void receivedMessagesAndActivity();
    void closeEmitsDisconnectedAtOnce();
    void lateCallbacksOfAnEarlierAttempt_data();
    void lateCallbacksOfAnEarlierAttempt();
    void closeAfterAnUnrelayedLossReportsOnce();

private:
    // Connects a bound transport to the server and waits until both sides see the link.
    bool connectTo(AnalyticsTransport &transport, Server &server);

    // Loaded once in initTestCase and shared by every test that uses the library from
    // TestEnv::libDir().
    QSharedPointer<AnalyticsLibrary> m_library;
};

void TestAnalyticsTransport::initTestCase()
{
    m_library = loadLibrary(TestEnv::libDir());
    QVERIFY(m_library->isLoaded());
}

// Checks the spy's count before waiting, because connected may already have been emitted inside
// connect(); then it waits for the server to hold the socket. False if either takes more than 5 s.
bool TestAnalyticsTransport::connectTo(AnalyticsTransport &transport, Server &server)
{
    QSignalSpy connected(&transport, &WebSocketClient::connected);
    transport.connect(QStringLiteral("ws://127.0.0.1:%1").arg(server.port()));
    return (connected.count() > 0 || connected.wait(5000)) && QTest::qWaitFor([&] { return server.socket(); }, 5000);
}

void TestAnalyticsTransport::bindsToTheLibrary_data()
{
    QTest::addColumn<QString>("variant");
    QTest::addColumn<bool>("bound");
    QTest::addColumn<QString>("logLine");

    // A null library pointer; the expected texts must match the transport's log exactly, letter
    // for letter.
    QTest::newRow("no library") << QString() << false << "E Could not load trasport library. Library object is null.";
    // Each variants/no_<symbol> library lacks that one symbol, so init fails and the log names it.
    for (const char *symbol : {"Analytics_connect_v2", "Analytics_close", "Analytics_send_v2"}) {
        QTest::addRow("without %s", symbol)
            << QStringLiteral("variants/no_%1").arg(QLatin1String(symbol)) << false
            << QStringLiteral("E Could not load transport library. Reason: Can't resolve symbol '%1'. ")
                   .arg(QLatin1String(symbol));
    }
    // "." selects m_library instead of loading another copy.
    QTest::newRow("complete library") << "." << true << "I Transport library successful loaded";
}

void TestAnalyticsTransport::bindsToTheLibrary()
{
    QFETCH(QString, variant);
    QFETCH(bool, bound);
    QFETCH(QString, logLine);

    const LogCapture log;
    const auto library = variant.isEmpty()               ? QSharedPointer<AnalyticsLibrary>()
                         : variant == QLatin1String(".") ? m_library
                                                         : loadLibrary(TestEnv::libDir() + '/' + variant);
    AnalyticsTransport transport(library);
    QCOMPARE(transport.init(), bound);
    // The first character of logLine is the level and the text starts at index 2; for example "E
    // Could not…" gives level 'E'.
    QVERIFY2(log.contains(logLine.at(0).toLatin1(), logLine.mid(2)), qPrintable(log.lines().join('\n')));

    // An unbound transport never calls into the library.
    QSignalSpy disconnected(&transport, &WebSocketClient::disconnected);
    // send and close together must emit disconnected exactly once.
    transport.send({{QStringLiteral("id"), 1}});
    transport.close();
    QCOMPARE(disconnected.count(), 1);
}

void TestAnalyticsTransport::connectPassesHostAndPort_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<quint16>("serverPort");
    QTest::addColumn<QString>("logLine");

    // Path and query are dropped; only host and port appear in the log.
    QTest::newRow("port 20002") << "ws://127.0.0.1:20002/ignored/path?and=query" << quint16(20002)
                                << "Connecting to 127.0.0.1:20002";
    // Without a port the log shows -1, while the server in this row listens on 80 and the link
    // must still come up.
    QTest::newRow("no port") << "ws://127.0.0.1" << quint16(80) << "Connecting to 127.0.0.1:-1";
    // Neither the https scheme nor a host name instead of an address stops the connect.
    QTest::newRow("name and scheme unused")
        << "https://localhost:20002" << quint16(20002) << "Connecting to localhost:20002";
}

void TestAnalyticsTransport::connectPassesHostAndPort()
{
    QFETCH(QString, url);
    QFETCH(quint16, serverPort);
    QFETCH(QString, logLine);

    // A fixed port may be taken or not open to this user; the test is skipped rather than failed.
    Server server(serverPort);
    if (!server.isListening())
        QSKIP("The port the library must reach is taken on this machine");
    const LogCapture log;
    AnalyticsTransport transport(m_library);
    QVERIFY(transport.init());

    // Records the thread that emits connected, to prove the transport relays the library's report
    // onto its own thread.
    QThread *connectedOn = nullptr;
    QObject::connect(&transport, &WebSocketClient::connected, this,
                     [&connectedOn] { connectedOn = QThread::currentThread(); });
    transport.connect(url);
    QTRY_VERIFY_WITH_TIMEOUT(connectedOn, 5000);
    QCOMPARE(connectedOn, transport.thread());
    QVERIFY(transport.isConnected());
    QVERIFY(server.socket());
    QCOMPARE(log.count('I', logLine), 1);
}

void TestAnalyticsTransport::connectTimeout()
{
    // Set only around this connect and removed after the disconnect; the delay far exceeds
    // shortConnectTimeoutMs.
    qputenv("ANALYTICS_CONNECT_DELAY_MS", "10000");
    Server server;
    const LogCapture log;
    // The third argument is the connect time-out in milliseconds.
    AnalyticsTransport transport(m_library, nullptr, shortConnectTimeoutMs);
    QVERIFY(transport.init());
    QSignalSpy connected(&transport, &WebSocketClient::connected);
    QSignalSpy disconnected(&transport, &WebSocketClient::disconnected);

    transport.connect(QStringLiteral("ws://127.0.0.1:%1").arg(server.port()));
    QVERIFY(disconnected.wait(5000));
    qunsetenv("ANALYTICS_CONNECT_DELAY_MS");

    QCOMPARE(transport.errorString(), QStringLiteral("Connection timeout. (25 seconds)"));
    QCOMPARE(log.count('E', "Could't connect to 127.0.0.1. Connection timeout. (25 seconds)"), 1);
    QVERIFY(!transport.isConnected());
    // Waits on after the time-out so that a connected arriving late would be counted.
    QTest::qWait(200);
    QCOMPARE(connected.count(), 0);
    QCOMPARE(disconnected.count(), 1);
}

// A refusal ends the attempt: the time-out must not overwrite its reason or report the link down again.
void TestAnalyticsTransport::refusedConnectionKeepsItsReason()
{
    AnalyticsTransport transport(m_library, nullptr, shortConnectTimeoutMs);
    QVERIFY(transport.init());
    QSignalSpy disconnected(&transport, &WebSocketClient::disconnected);

    // Nothing listens on a free port, so the connect is refused and the reason ends in code 1006.
    transport.connect(QStringLiteral("ws://127.0.0.1:%1").arg(TestEnv::freePort()));
    QVERIFY(disconnected.wait(5000));
    const QString reason = transport.errorString();
    QVERIFY2(reason.endsWith(QLatin1String(" (code: 1006)")), qPrintable(reason));

    // Twice the time-out: a timer still running would have fired by now and changed the reason or
    // the count.
    QTest::qWait(2 * shortConnectTimeoutMs);
    QCOMPARE(transport.errorString(), reason);
    QCOMPARE(disconnected.count(), 1);
}

// The library reports a lost link on its own thread; the owner may have closed it and started the next
// attempt before that report reaches the transport's thread.
void TestAnalyticsTransport::lateReportOfAnEndedLinkKeepsTheNewOne()
{
    Server server;
    AnalyticsTransport transport(m_library, nullptr, shortConnectTimeoutMs);
    QVERIFY(transport.init());
    QSignalSpy disconnected(&transport, &WebSocketClient::disconnected);

    // A loss report for a link that had already ended, delivered straight to the slot before the
    // next attempt.
    transport.unconnectedSlot(1006, "lost");
    QVERIFY(connectTo(transport, server));
    // Long enough for a time-out to fire; neither that nor the stale loss may end the new link.
    QTest::qWait(2 * shortConnectTimeoutMs);
    QCOMPARE(disconnected.count(), 0);
    QVERIFY(transport.isConnected());
}

void TestAnalyticsTransport::disconnectReason_data()
{
    QTest::addColumn<int>("closeCode");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("expected");

    QTest::newRow("server closes with a code") << 4000 << "abc"
                                               << "abc (code: 4000)";
    QTest::newRow("normal closure") << 1000 << "bye"
                                    << "bye (code: 1000)";
    // -1 aborts the socket without a close frame, so the reason is empty and only " (code: 1006)"
    // remains.
    QTest::newRow("link torn down") << -1 << QString() << " (code: 1006)";
}

void TestAnalyticsTransport::disconnectReason()
{
    QFETCH(int, closeCode);
    QFETCH(QString, reason);
    QFETCH(QString, expected);

    Server server;
    AnalyticsTransport transport(m_library);
    QVERIFY(transport.init());
    QVERIFY(connectTo(transport, server));
    // Spy and log are made after the link is up, so they count only the disconnect.
    QSignalSpy disconnected(&transport, &WebSocketClient::disconnected);
    const LogCapture log;

    if (closeCode < 0)
        server.socket()->abort();
    else
        server.socket()->close(static_cast<QWebSocketProtocol::CloseCode>(closeCode), reason);
    QVERIFY(disconnected.wait(5000));

    QVERIFY2(transport.errorString().endsWith(expected), qPrintable(transport.errorString()));
    QVERIFY(!transport.isConnected());
    // The error line carries exactly the text errorString returns.
    QCOMPARE(log.count('E', "Disconnected: " + transport.errorString()), 1);
}

void TestAnalyticsTransport::sendOnlyWhileConnected()
{
    Server server;
    AnalyticsTransport transport(m_library);
    QVERIFY(transport.init());
    const QJsonObject msg{{QStringLiteral("id"), 3},
                          {QStringLiteral("type"), QStringLiteral("Request")},
                          {QStringLiteral("command"), QStringLiteral("Version")}};
    // The server must receive exactly this text, so the transport serializes the message the same
    // way as QJsonDocument::toJson.
    const QString text = QString::fromUtf8(QJsonDocument(msg).toJson());

    LogCapture log;
    transport.send(msg);
    // Before any link, send only logs and nothing reaches the server.
    QCOMPARE(log.count('D', "Socet is not conected"), 1);

    QVERIFY(connectTo(transport, server));
    // A fresh capture, so the counts below cover only the next send.
    log = LogCapture();
    transport.send(msg);
    QTRY_COMPARE_WITH_TIMEOUT(server.received(), QStringList{text}, 5000);
    QCOMPARE(log.count('D', "Send message: \"" + text + "\""), 1);

    QSignalSpy disconnected(&transport, &WebSocketClient::disconnected);
    server.socket()->close();
    QVERIFY(disconnected.wait(5000));
    log = LogCapture();
    transport.send(msg);
    QCOMPARE(log.count('D', "Socet is not conected"), 1);
    // After the server closes the link, nothing more is sent.
    QCOMPARE(log.count('D', "Send message"), 0);
}

void TestAnalyticsTransport::receivedMessagesAndActivity()
{
    Server server;
    AnalyticsTransport transport(m_library);
    QVERIFY(transport.init());
    QList<QJsonObject> received;
    QObject::connect(&transport, &WebSocketClient::recive, this,
                     [&received](const QJsonObject &msg) { received << msg; });
    QVERIFY(connectTo(transport, server));

    // 300 ms without traffic; checking ≥ 250 leaves room for timer slack, and a received message
    // must bring the count back below 250.
    QTest::qWait(300);
    QVERIFY(transport.elapsedSinceActivity() >= 250);
    server.socket()->sendTextMessage(QStringLiteral(R"({"id":5,"type":"Request","command":"Freeze"})"));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 5000);
    QVERIFY(transport.elapsedSinceActivity() < 250);
    QCOMPARE(received.at(0).value(QStringLiteral("id")).toInt(), 5);

    // Text that is not a JSON object reaches listeners as an empty object.
    const LogCapture log;
    // Unterminated JSON array: it must still be logged and passed on.
    server.socket()->sendTextMessage(QStringLiteral("[1, 2"));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 2, 5000);
    QVERIFY(received.at(1).isEmpty());
    QCOMPARE(log.count('D', "Receive: [1, 2"), 1);
}

void TestAnalyticsTransport::closeEmitsDisconnectedAtOnce()
{
    Server server;
    AnalyticsTransport transport(m_library);
    QVERIFY(transport.init());
    QVERIFY(connectTo(transport, server));
    // Spied before close so the server's view of the end is caught.
    QSignalSpy serverSide(server.socket(), &QWebSocket::disconnected);
    QSignalSpy disconnected(&transport, &WebSocketClient::disconnected);

    transport.close();
    // Emitted inside close() itself, without waiting for the server's reply.
    QCOMPARE(disconnected.count(), 1);
    QVERIFY(!transport.isConnected());
    QVERIFY(serverSide.wait(5000));
    // No late report of the closed link.
    QTest::qWait(100);
    QCOMPARE(disconnected.count(), 1);
}

namespace {
// The test's own handle on the fake library: fires the callbacks the transport gave to attempt `index`.
struct FakeLibrary
{
    // Members initialize in declaration order: the library loads first, then each function is
    // resolved, then the constructor calls reset so this test's first connect is attempt 0.
    QSharedPointer<AnalyticsLibrary> library = loadLibrary(TestEnv::libDir() + QStringLiteral("/fake_transport"));
    void (*reset)() = library->resolveAs<void (*)()>("FakeTransport_reset");
    void (*connected)(int) = library->resolveAs<void (*)(int)>("FakeTransport_connected");
    void (*disconnected)(int, int, const char *) =
        library->resolveAs<void (*)(int, int, const char *)>("FakeTransport_disconnected");
    void (*message)(int, const char *) = library->resolveAs<void (*)(int, const char *)>("FakeTransport_message");

    FakeLibrary() { reset(); }
};
} // namespace

void TestAnalyticsTransport::lateCallbacksOfAnEarlierAttempt_data()
{
    QTest::addColumn<QString>("callback");
    QTest::newRow("loss") << "disconnected";
    QTest::newRow("connection") << "connected";
    QTest::newRow("message") << "message";
}

// The owner gave up on the first attempt and started a second one; the first link then answers late. The
// second attempt must go on as if nothing had happened: not connected, not lost, and timed out on time.
void TestAnalyticsTransport::lateCallbacksOfAnEarlierAttempt()
{
    QFETCH(QString, callback);
    FakeLibrary fake;
    AnalyticsTransport transport(fake.library, nullptr, shortConnectTimeoutMs);
    QVERIFY(transport.init());
    QSignalSpy connected(&transport, &WebSocketClient::connected);
    QSignalSpy disconnected(&transport, &WebSocketClient::disconnected);
    QSignalSpy received(&transport, &WebSocketClient::recive);
    // Two attempts, 0 and 1; the fake never links, so only the test's calls answer them.
    transport.connect(QStringLiteral("ws://127.0.0.1:20002"));
    transport.connect(QStringLiteral("ws://127.0.0.1:20002"));

    // Each row answers only attempt 0, the one already given up.
    if (callback == QLatin1String("disconnected"))
        fake.disconnected(0, 1006, "old link lost");
    else if (callback == QLatin1String("connected"))
        fake.connected(0);
    else
        fake.message(0, R"({"id":1})");
    // A third of the time-out, so the second attempt is still waiting when the counts are checked.
    QTest::qWait(shortConnectTimeoutMs / 3);
    QCOMPARE(connected.count(), 0);
    QCOMPARE(disconnected.count(), 0);
    QCOMPARE(received.count(), 0);
    QVERIFY(!transport.isConnected());

    // Attempt 1 ends by its own time-out, with the time-out's reason.
    QVERIFY(disconnected.wait(5000));
    QCOMPARE(transport.errorString(), QStringLiteral("Connection timeout. (25 seconds)"));
    // The second attempt itself still counts until then.
    transport.connect(QStringLiteral("ws://127.0.0.1:20002"));
    fake.connected(2);
    QVERIFY(connected.wait(5000));
    QVERIFY(transport.isConnected());
}

// A loss the library reported but the transport had not relayed yet when its owner closed the link: the
// owner hears of the end once, from close().
void TestAnalyticsTransport::closeAfterAnUnrelayedLossReportsOnce()
{
    FakeLibrary fake;
    AnalyticsTransport transport(fake.library, nullptr, shortConnectTimeoutMs);
    QVERIFY(transport.init());
    QSignalSpy connected(&transport, &WebSocketClient::connected);
    QSignalSpy disconnected(&transport, &WebSocketClient::disconnected);
    transport.connect(QStringLiteral("ws://127.0.0.1:20002"));
    fake.connected(0);
    QVERIFY(connected.wait(5000));

    // The loss is fired, and close() follows on the same thread before the event loop can relay
    // it; the end must be reported once, by close().
    fake.disconnected(0, 1006, "lost");
    transport.close();
    QCOMPARE(disconnected.count(), 1);
    // Lets any relayed loss or time-out arrive, which must not add a second signal.
    QTest::qWait(2 * shortConnectTimeoutMs);
    QCOMPARE(disconnected.count(), 1);
}

QTEST_GUILESS_MAIN(TestAnalyticsTransport)
#include "tst_analyticstransport.moc"
