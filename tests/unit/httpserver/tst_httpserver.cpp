/*
 * Integration tests that run the HTTP server on its own thread and talk to it over real local
 * sockets, through the test client and, in one test, the curl program. initTestCase puts a PIN
 * into a config under the temp folder and installs a status-data provider built on it, which the
 * pages read; cleanupTestCase removes that provider. Each test starts its own HttpServerInThread,
 * often with HttpServerSettings made small (line length, idle timeout, connection cap, retry
 * interval, origin access) so each limit can be reached quickly. The checks cover framing, a
 * single answer per connection followed by a close, and how each limit ends a connection.
 */
#include "modules/httpserver/httpresponses.h"
#include "modules/httpserver/httpserver.h"
#include "modules/httpserver/statusdataprovider.h"

#include "httptestclient.h"
#include "testenv.h"

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

class TestHttpServer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void requestSplitInTwoSegmentsIsAnsweredOnce();
    void postIsAnsweredLikeGet();
    void answerClosesConnectionAndIgnoresSecondRequest();
    void lineWithoutVersionGetsHelp();
    void curlHappyPaths_data();
    void curlHappyPaths();
    void busyPortIsRetried();
    void lineLengthLimit_data();
    void lineLengthLimit();
    void silentConnectionsAreClosed();
    void connectionsOverCapAreClosed();
    void pagesOfOtherOrigins_data();
    void pagesOfOtherOrigins();
    void listenAddressAndMethods();

private:
    // Shared with the status-data provider, so the PIN set on it in initTestCase is what /getPin
    // serves.
    QSharedPointer<KestrelonClientConfig> m_config;
};

namespace {

// Polls in 50 ms steps until the peer has closed or the time is up, collecting everything it sent
// along the way; the last readAll picks up bytes that arrived together with the close. Returns
// whether the socket ended up disconnected.
bool waitForClose(QTcpSocket &socket, QByteArray &received, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (socket.state() != QAbstractSocket::UnconnectedState && timer.elapsed() < timeoutMs) {
        socket.waitForReadyRead(50);
        received += socket.readAll();
    }
    received += socket.readAll();
    return socket.state() == QAbstractSocket::UnconnectedState;
}

} // namespace

void TestHttpServer::initTestCase()
{
    m_config = QSharedPointer<KestrelonClientConfig>::create(QDir::tempPath() + QStringLiteral("/kestrelon.conf"));
    m_config->PIN = QStringLiteral("X7K2QA");
    // changed is emitted after the field is set, so anything already listening to the config sees
    // the new PIN.
    emit m_config->changed();
    StatusDataProvider::setInstance(QSharedPointer<StatusDataProvider>::create(m_config));
}

void TestHttpServer::cleanupTestCase() { StatusDataProvider::setInstance({}); }

void TestHttpServer::requestSplitInTwoSegmentsIsAnsweredOnce()
{
    HttpServerInThread server;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server.port());
    QVERIFY(socket.waitForConnected(2000));
    socket.write("GET /getPin?for");
    socket.flush();
    // No reply within 200 ms shows the server waits for the line end instead of answering the
    // partial line.
    QVERIFY(!socket.waitForReadyRead(200));
    socket.write("mat=json HTTP/1.1\r\nHost: x\r\n\r\n");
    QByteArray received;
    QVERIFY(waitForClose(socket, received, 3000));
    // A single status line proves that the request split across two writes was answered once.
    QCOMPARE(received.count("HTTP/1.1 "), 1);
    const HttpReply reply = HttpTestClient::parse(received);
    QCOMPARE(reply.status(), 200);
    QCOMPARE(reply.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(reply.body, QByteArray("{\n    \"PIN\": \"X7K2QA\"\n}\n"));
}

void TestHttpServer::postIsAnsweredLikeGet()
{
    HttpServerInThread server;
    const HttpReply get = HttpTestClient::get(server.port(), "/getStatus?format=json");
    const HttpReply post =
        HttpTestClient::exchange(server.port(), "POST /getStatus?format=json HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc");
    QCOMPARE(get.status(), 200);
    QCOMPARE(post.raw, get.raw);
}

void TestHttpServer::answerClosesConnectionAndIgnoresSecondRequest()
{
    HttpServerInThread server;
    // Both requests go in one write; the server answers the first and closes the connection, so
    // the second never gets an answer. Content-Length 6 is the length of the PIN.
    const HttpReply reply =
        HttpTestClient::exchange(server.port(), "GET /getPin HTTP/1.1\r\n\r\nGET /getStatus HTTP/1.1\r\n\r\n");
    QVERIFY(reply.closedByServer);
    QCOMPARE(reply.raw.count("HTTP/1.1 "), 1);
    QCOMPARE(reply.raw, QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\n"
                                   "Connection: close\r\nContent-Length: 6\r\n\r\nX7K2QA"));
}

void TestHttpServer::lineWithoutVersionGetsHelp()
{
    HttpServerInThread server;
    // A line with no HTTP version is still answered, with the help text and a 404, rather than
    // being dropped.
    const HttpReply reply = HttpTestClient::exchange(server.port(), "GET /getPin\r\n");
    QCOMPARE(reply.statusLine, QByteArray("HTTP/1.1 404 Not Found"));
    QCOMPARE(reply.body, HttpMessages::helpText.toUtf8());
    QCOMPARE(reply.header("Connection"), QByteArray("close"));
}

void TestHttpServer::curlHappyPaths_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QByteArray>("statusLine");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("pin text") << "/getPin" << QByteArray("HTTP/1.1 200 OK") << QByteArray("text/plain")
                              << QByteArray("X7K2QA");
    QTest::newRow("pin json") << "/getPin?format=json" << QByteArray("HTTP/1.1 200 OK")
                              << QByteArray("application/json") << QByteArray("{\n    \"PIN\": \"X7K2QA\"\n}\n");
    // A repeated key takes its last value, as in the parser test, so the answer is JSON.
    QTest::newRow("repeated key") << "/getPin?format=text&format=json" << QByteArray("HTTP/1.1 200 OK")
                                  << QByteArray("application/json") << QByteArray("{\n    \"PIN\": \"X7K2QA\"\n}\n");
    QTest::newRow("help") << "/nothing" << QByteArray("HTTP/1.1 404 Not Found") << QByteArray("text/plain")
                          << HttpMessages::helpText.toUtf8();
}

void TestHttpServer::curlHappyPaths()
{
    QFETCH(QString, target);
    QFETCH(QByteArray, statusLine);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);

    HttpServerInThread server;
    QProcess curl;
    // -i puts the status line and headers in the output for parse(); --noproxy "*" keeps curl from
    // sending the local request through a proxy set in the environment.
    curl.start(QStringLiteral("curl"),
               {QStringLiteral("-s"), QStringLiteral("-i"), QStringLiteral("--noproxy"), QStringLiteral("*"),
                QStringLiteral("http://127.0.0.1:%1%2").arg(server.port()).arg(target)});
    QVERIFY(curl.waitForStarted());
    QVERIFY(curl.waitForFinished(5000));
    QCOMPARE(curl.exitCode(), 0);
    const HttpReply reply = HttpTestClient::parse(curl.readAllStandardOutput());
    QCOMPARE(reply.statusLine, statusLine);
    QCOMPARE(reply.header("Content-Type"), contentType);
    QCOMPARE(reply.header("Access-Control-Allow-Origin"), QByteArray("*"));
    QCOMPARE(reply.header("Connection"), QByteArray("close"));
    // The declared length must equal the body's size, for example 6 for the plain PIN.
    QCOMPARE(reply.header("Content-Length"), QByteArray::number(body.size()));
    QCOMPARE(reply.body, body);
}

void TestHttpServer::busyPortIsRetried()
{
    const quint16 port = TestEnv::freePort();
    auto blocker = std::make_unique<QTcpServer>();
    // The blocker holds the port on every address, so the server's first attempts to listen fail.
    QVERIFY(blocker->listen(QHostAddress::Any, port));

    HttpServerSettings settings;
    settings.retryIntervalMs = 100;
    HttpServerInThread server(port, settings);
    // With a 100 ms retry interval, 300 ms covers several failed attempts, and the server must
    // still not be listening.
    QTest::qWait(300);
    QVERIFY(!server.isListening());

    // Once the port is released, a later retry has to succeed within 3 s, and the server then
    // answers on that same port.
    blocker.reset();
    QTRY_VERIFY_WITH_TIMEOUT(server.isListening(), 3000);
    QCOMPARE(HttpTestClient::get(port, "/getPin").body, QByteArray("X7K2QA"));
}

void TestHttpServer::lineLengthLimit_data()
{
    QTest::addColumn<int>("lineLength");
    QTest::addColumn<bool>("withLineEnd");
    QTest::addColumn<int>("status");

    // The limit is 64: a 64-byte line is accepted and answered 404 because its path names no page;
    // 65 bytes give 414, and so do 100000 bytes that never reach a line end.
    QTest::newRow("at the limit") << 64 << true << 404;
    QTest::newRow("one over") << 65 << true << 414;
    QTest::newRow("long line without end") << 100000 << false << 414;
}

void TestHttpServer::lineLengthLimit()
{
    QFETCH(int, lineLength);
    QFETCH(bool, withLineEnd);
    QFETCH(int, status);

    HttpServerSettings settings;
    settings.maxLineBytes = 64;
    HttpServerInThread server(0, settings);
    // "GET /" is 5 bytes and " HTTP/1.1" is 9, so lineLength - 14 letters make the line exactly
    // lineLength long; for 64 that is 50 letters.
    QByteArray line = "GET /" + QByteArray(lineLength - 14, 'a') + " HTTP/1.1";
    QCOMPARE(line.size(), lineLength);
    if (withLineEnd)
        line += "\r\n\r\n";
    const HttpReply reply = HttpTestClient::exchange(server.port(), line);
    QVERIFY(reply.closedByServer);
    QCOMPARE(reply.status(), status);
}

void TestHttpServer::silentConnectionsAreClosed()
{
    HttpServerSettings settings;
    settings.idleTimeoutMs = 1000;
    HttpServerInThread server(0, settings);

    std::vector<std::unique_ptr<QTcpSocket>> silent;
    // Twenty idle connections are opened first, so the request made next shows that silent clients
    // do not hold up others.
    for (int i = 0; i < 20; ++i) {
        silent.push_back(std::make_unique<QTcpSocket>());
        silent.back()->connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(silent.back()->waitForConnected(2000));
    }
    // A half-sent line counts as silent too.
    silent.front()->write("GET /getPin");
    silent.front()->flush();

    QElapsedTimer timer;
    timer.start();
    QCOMPARE(HttpTestClient::get(server.port(), "/getPin").body, QByteArray("X7K2QA"));
    // The answer came well inside the 1000 ms idle timeout, so it did not have to wait for the
    // silent connections to be closed.
    QVERIFY(timer.elapsed() < 700);

    for (auto &socket : silent) {
        QByteArray received;
        QVERIFY(waitForClose(*socket, received, 3000));
        // Each silent connection, including the one that sent half a line, is closed with no bytes
        // sent back, not even an error status.
        QVERIFY(received.isEmpty());
    }
    // The closes came no earlier than 700 ms, so they came from the idle timeout and not from an
    // immediate refusal.
    QVERIFY(timer.elapsed() >= 700);
    // Sessions are dropped on the server's thread, so the count is polled until it reaches zero.
    QTRY_COMPARE(server.sessionCount(), 0);
}

void TestHttpServer::connectionsOverCapAreClosed()
{
    HttpServerSettings settings;
    settings.maxConnections = 3;
    HttpServerInThread server(0, settings);

    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<QTcpSocket>());
        held.back()->connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(held.back()->waitForConnected(2000));
    }
    // Polled because the server registers the three sessions on its own thread.
    QTRY_COMPARE(server.sessionCount(), 3);

    // The fourth connection is accepted by TCP but closed without any bytes; 2000 ms bounds the
    // wait.
    const HttpReply refused = HttpTestClient::get(server.port(), "/getPin", 2000);
    QVERIFY(refused.closedByServer);
    QVERIFY(refused.raw.isEmpty());

    // Freeing one session brings the count down to 2, and a new connection is served again.
    held.front()->disconnectFromHost();
    QTRY_COMPARE(server.sessionCount(), 2);
    QCOMPARE(HttpTestClient::get(server.port(), "/getPin").body, QByteArray("X7K2QA"));
}

void TestHttpServer::pagesOfOtherOrigins_data()
{
    QTest::addColumn<QString>("allowed");
    QTest::addColumn<QByteArray>("origin");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("allowOrigin");

    // With "*" allowed, requests with or without an Origin are served, and the allow header is
    // "*".
    QTest::newRow("open, no page") << "*" << QByteArray() << 200 << QByteArray("*");
    QTest::newRow("open, any page") << "*" << QByteArray("http://ads.example") << 200 << QByteArray("*");
    // The allowed origins are a comma-separated list, and an origin found in it is echoed back in
    // the allow header.
    QTest::newRow("listed page") << "http://player.local, https://signage.example"
                                 << QByteArray("https://signage.example") << 200
                                 << QByteArray("https://signage.example");
    // An origin not in the list gets 403 with no allow header, and the body must not contain the
    // PIN.
    QTest::newRow("other page") << "http://player.local" << QByteArray("http://ads.example") << 403 << QByteArray();
    // A request without an Origin header is served even when origins are listed, but it gets no
    // allow header.
    QTest::newRow("listed, no page") << "http://player.local" << QByteArray() << 200 << QByteArray();
}

void TestHttpServer::pagesOfOtherOrigins()
{
    QFETCH(QString, allowed);
    QFETCH(QByteArray, origin);
    QFETCH(QByteArray, allowOrigin);
    HttpServerSettings settings;
    // The first argument chooses where the server listens ("loopback" gives LocalHost in
    // listenAddressAndMethods); the second gives the allowed origins.
    settings.access = HttpAccess::fromSettings(QStringLiteral("any"), allowed);
    HttpServerInThread server(0, settings);
    const QByteArray originLine = origin.isEmpty() ? QByteArray() : "Origin: " + origin + "\r\n";
    // The same origin rule is checked on two pages, each reply bounded to 500 ms.
    for (const QByteArray &target : {QByteArray("/getPin"), QByteArray("/events")}) {
        HttpReply reply =
            HttpTestClient::exchange(server.port(), "GET " + target + " HTTP/1.1\r\n" + originLine + "\r\n", 500);
        // QTEST compares against the "status" column directly, so that column is not fetched.
        QTEST(reply.status(), "status");
        QCOMPARE(reply.header("Access-Control-Allow-Origin"), allowOrigin);
        if (reply.status() == 403)
            QVERIFY(!reply.body.contains("X7K2QA"));
    }
}

void TestHttpServer::listenAddressAndMethods()
{
    HttpServerInThread server;
    QCOMPARE(server.address(), QHostAddress(QHostAddress::Any));
    // Closed to this computer while running, on the same port.
    server.setAccess(HttpAccess::fromSettings(QStringLiteral("loopback"), QStringLiteral("*")));
    QCOMPARE(server.address(), QHostAddress(QHostAddress::LocalHost));
    QCOMPARE(HttpTestClient::get(server.port(), "/getPin").body, QByteArray("X7K2QA"));

    // Media is started and stopped by GET only.
    for (const QByteArray &target : {QByteArray("/startMedia?name=a"), QByteArray("/stopMedia?name=a")}) {
        const HttpReply post = HttpTestClient::exchange(server.port(), "POST " + target + " HTTP/1.1\r\n\r\n");
        // A POST to either media page gets 405 with "Allow: GET", while a GET to the same target
        // is handled by the page, whatever status it then gives.
        QCOMPARE(post.status(), 405);
        QCOMPARE(post.header("Allow"), QByteArray("GET"));
        QVERIFY(HttpTestClient::get(server.port(), target).status() != 405);
    }
}

QTEST_GUILESS_MAIN(TestHttpServer)
#include "tst_httpserver.moc"
