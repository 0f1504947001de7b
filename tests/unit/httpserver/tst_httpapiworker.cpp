/*
 * Runs the local HTTP API in front of the real Analytics worker on its own thread, with the
 * analytics library playing a simulated three-person stream. initTestCase loads the library and
 * installs the status provider once for the run; init builds and loads a worker for each test,
 * puts it on a thread and installs the analytics provider and server; cleanup undoes this in
 * reverse. Tests that need data call startScene first. A log watch over the library's log shows
 * whether media commands reached it.
 */
#include "modules/analytics/analyticslibrary.h"
#include "modules/analyticsworker/analytics.h"
#include "modules/httpserver/analyticsdataprovider.h"
#include "modules/httpserver/httpresponses.h"
#include "modules/httpserver/personsformat.h"
#include "modules/httpserver/statusdataprovider.h"

#include "analyticslogwatch.h"
#include "common/logger.h"
#include "common/metatypes.h"
#include "common/paths.h"
#include "httptestclient.h"
#include "objectthread.h"
#include "platform/platform.h"
#include "testenv.h"

#include <QSignalSpy>
#include <QTcpSocket>
#include <QtTest>

// The local API over TCP in front of the real analytics worker and library playing a simulated scene.
class TestHttpApiWorker : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void refusals_data();
    void refusals();
    void emptyPersonsBeforeStart();
    void personsOfTheScene();
    void mediaReachTheLibrary_data();
    void mediaReachTheLibrary();
    void pendingQueryIsShared();

private:
    void startScene();

    QSharedPointer<AnalyticsLibrary> m_library;
    QSharedPointer<KestrelonClientConfig> m_config;
    QSharedPointer<Analytics> m_worker;
    std::unique_ptr<ObjectThread> m_workerThread;
    std::unique_ptr<HttpServerInThread> m_server;
};

namespace {
// The simulated stream: persons=3 is the list size personsOfTheScene expects, and a fixed seed
// keeps runs repeatable.
const QString Scene = QStringLiteral("sim://persons=3&seed=7&step=1000");
}

void TestHttpApiWorker::initTestCase()
{
    // Worker signals and the start parameters cross threads, so their types are registered.
    registerCommonMetaTypes();
    qRegisterMetaType<AnalyticsParameters>("AnalyticsParameters");
    // The logger tells the library where its own log goes; it must exist before the library is loaded.
    QVERIFY(QDir().mkpath(Paths::dataPath()));
    Logger::instance();
    // Fails at once with a clear message when the library file has not been built.
    QVERIFY2(QFileInfo::exists(TestEnv::libDir() + QLatin1Char('/') + Platform::libraryFileName()),
             "the analytics library is not built");
    m_library = QSharedPointer<AnalyticsLibrary>::create(TestEnv::libDir(), Platform::libraryFileName(), QString());
    m_config = QSharedPointer<KestrelonClientConfig>::create(QDir::tempPath() + QStringLiteral("/kestrelon.conf"));
    // The pin is set once for the whole run, because these tests never change the status.
    m_config->PIN = QStringLiteral("X7K2QA");
    emit m_config->changed();
    StatusDataProvider::setInstance(QSharedPointer<StatusDataProvider>::create(m_config));
}

void TestHttpApiWorker::init()
{
    // A new worker for each test, so no scene state carries over.
    m_worker.reset(new Analytics(QStringLiteral("127.0.0.1"), 20002, Paths::dataDir(), Paths::tempDir(), true, 14, 20,
                                 60000, m_library));
    // The library is loaded before the worker is handed to its thread.
    m_worker->loadLibrary(QString());
    // The worker runs on this thread. pendingQueryIsShared uses its block and release.
    m_workerThread = std::make_unique<ObjectThread>(m_worker.data(), QStringLiteral("AnalyticsThread"));
    AnalyticsDataProvider::setInstance(QSharedPointer<AnalyticsDataProvider>::create(m_worker));
    m_server = std::make_unique<HttpServerInThread>();
}

void TestHttpApiWorker::cleanup()
{
    // The server stops before the provider is cleared, and the thread stops before the worker is
    // deleted.
    m_server.reset();
    AnalyticsDataProvider::setInstance({});
    m_workerThread.reset();
    m_worker.reset();
}

void TestHttpApiWorker::startScene()
{
    // The spies are attached before the start call so that its signals are not missed.
    QSignalSpy started(m_worker.data(), &Analytics::started);
    QSignalSpy camera(m_worker.data(), &Analytics::cameraStatusResponse);
    AnalyticsParameters params;
    params.config.cameraType = AnalyticsConfig::IpCamera;
    params.config.streamUrl = Scene;
    params.analyticsId = 42;
    params.analyticsKey = QStringLiteral("key");
    // Invoked on the worker's own object so that start runs in the worker's thread. The parameters
    // are copied into the lambda.
    QMetaObject::invokeMethod(m_worker.data(), [this, params] { m_worker->start(params); });
    QTRY_COMPARE(started.count(), 1);
    // started carries whether the start succeeded.
    QVERIFY(started.first().first().toBool());
    // The first camera check tells the binding the frame size.
    QTRY_VERIFY(camera.count() > 0);
}

void TestHttpApiWorker::refusals_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");

    // A trailing slash makes the path unknown, so the help text comes back.
    QTest::newRow("help") << QByteArray("/getPersons/") << 404 << HttpMessages::helpText.toUtf8();
    QTest::newRow("persons without format")
        << QByteArray("/getPersons") << 400 << QByteArray("No supported format. Allowed values: ['json'].");
    QTest::newRow("pin xml") << QByteArray("/getPin?format=xml") << 400
                             << QByteArray("No supported format. Allowed values: ['json', 'text'].");
    QTest::newRow("start 256") << "/startMedia?name=" + QByteArray(256, 'n') << 400
                               << QByteArray("Name must be not empty string, with lenght < 256");
    QTest::newRow("start duration abc") << QByteArray("/startMedia?name=promo&duration=abc") << 400
                                        << QByteArray("0 < duration <= 2147483647");
    QTest::newRow("stop empty name") << QByteArray("/stopMedia?name=") << 400
                                     << QByteArray("Name must be not empty string, with length < 256");
}

void TestHttpApiWorker::refusals()
{
    QFETCH(QByteArray, target);
    QFETCH(int, status);
    QFETCH(QByteArray, body);

    startScene();
    // The watch is created after the scene has started, so only lines caused by this request
    // count. "edia" matches both "Media …" and "… media …" lines. The pause gives a wrongly
    // forwarded command time to show in the log.
    const AnalyticsLogWatch log;
    const HttpReply reply = HttpTestClient::get(m_server->port(), target);
    QCOMPARE(reply.status(), status);
    QCOMPARE(reply.header("Content-Type"), QByteArray("text/plain"));
    QCOMPARE(reply.body, body);
    QTest::qWait(50);
    QCOMPARE(log.count(QStringLiteral("edia")), 0);
}

// Without a started scene the worker still answers with an empty list, and the audience reply is
// all zeros.
void TestHttpApiWorker::emptyPersonsBeforeStart()
{
    const HttpReply persons = HttpTestClient::get(m_server->port(), "/getPersons?format=json");
    QCOMPARE(persons.status(), 200);
    QCOMPARE(persons.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(persons.body, QByteArray("{\n    \"persons\": [\n    ]\n}\n"));

    const HttpReply audience = HttpTestClient::get(m_server->port(), "/");
    QCOMPARE(audience.header("Content-Type"), QByteArray("application/xml"));
    QVERIFY(audience.body.endsWith(
        "<viewers><audienceSize>0</audienceSize><gender><males>0</males><females>0</females><unknown>0</unknown>"
        "</gender><ageGroup><children>0</children><youngs>0</youngs><adults>0</adults><seniors>0</seniors>"
        "</ageGroup><detailed><males><children>0</children><youngs>0</youngs><adults>0</adults><seniors>0</seniors>"
        "</males><females><children>0</children><youngs>0</youngs><adults>0</adults><seniors>0</seniors>"
        "</females></detailed></viewers></result>"));
}

void TestHttpApiWorker::personsOfTheScene()
{
    startScene();
    // Attached after startScene, so the spy counts only the answers to the queries below.
    QSignalSpy delivered(m_worker.data(), &Analytics::getPersonsResponse);

    const HttpReply persons = HttpTestClient::get(m_server->port(), "/getPersons?format=json");
    // The spy hears the worker after the provider's queued copy has left, so it may come in after the answer.
    QTRY_COMPARE(delivered.count(), 1);
    const auto list = delivered.at(0).at(0).value<std::vector<PersonInfo>>();
    const QSize frame = delivered.at(0).at(1).toSize();
    // The scene's three persons and the 640×480 frame reported by the camera check.
    QCOMPARE(list.size(), size_t(3));
    QCOMPARE(frame, QSize(640, 480));
    // The body must be exactly the formatter's output for the list the worker delivered.
    QCOMPARE(persons.body, PersonsFormat::personsJson(list, frame));

    const HttpReply audience = HttpTestClient::get(m_server->port(), "/");
    // The audience request makes its own query, and its reply is rendered from that second list.
    QTRY_COMPARE(delivered.count(), 2);
    const auto next = delivered.at(1).at(0).value<std::vector<PersonInfo>>();
    QCOMPARE(audience.body, PersonsFormat::audienceXml(next));
    QVERIFY(audience.body.contains("<viewers><audienceSize>" + QByteArray::number(int(next.size()))));
}

void TestHttpApiWorker::mediaReachTheLibrary_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QString>("logLine");

    // A 255-character name passes through in full, and the default duration shows up in the
    // library log.
    QTest::newRow("255 characters, default duration")
        << "/startMedia?name=" + QByteArray(255, 'n')
        << QStringLiteral("Media started: %1 for 2147483647 s").arg(QString(255, QLatin1Char('n')));
    QTest::newRow("encoded name, duration")
        << QByteArray("/startMedia?name=My%20Clip&duration=30") << QStringLiteral("Media started: My Clip for 30 s");
    // Stop without a name must reach the library as stop all.
    QTest::newRow("stop without name") << QByteArray("/stopMedia") << QStringLiteral("All media stopped");
}

void TestHttpApiWorker::mediaReachTheLibrary()
{
    QFETCH(QByteArray, target);
    QFETCH(QString, logLine);

    startScene();
    const AnalyticsLogWatch log;
    const HttpReply reply = HttpTestClient::get(m_server->port(), target);
    QCOMPARE(reply.status(), 200);
    QCOMPARE(reply.header("Content-Type"), QByteArray("text/plain"));
    QCOMPARE(reply.body, QByteArray());
    QTRY_COMPARE(log.count(logLine), 1);
}

void TestHttpApiWorker::pendingQueryIsShared()
{
    startScene();
    QSignalSpy delivered(m_worker.data(), &Analytics::getPersonsResponse);
    const QSharedPointer<AnalyticsDataProvider> provider = AnalyticsDataProvider::instance();

    // The worker is held busy, so the first query stays outstanding while the others arrive.
    m_workerThread->block();
    struct Pending
    {
        QTcpSocket socket;
        QByteArray received;
    };
    std::vector<std::unique_ptr<Pending>> requests;
    for (int i = 0; i < 3; ++i) {
        requests.push_back(std::make_unique<Pending>());
        Pending *p = requests.back().get();
        connect(&p->socket, &QTcpSocket::readyRead, this, [p] { p->received += p->socket.readAll(); });
        p->socket.connectToHost(QHostAddress::LocalHost, m_server->port());
        QVERIFY(p->socket.waitForConnected(2000));
        p->socket.write("GET /getPersons?format=json HTTP/1.1\r\n\r\n");
        p->socket.flush();
        if (i == 0)
            QTRY_VERIFY(provider->isPending());
    }
    // Gives the later requests time to arrive while the first query is still outstanding.
    QTest::qWait(200);
    m_workerThread->release();

    for (const auto &p : requests)
        QTRY_COMPARE(p->socket.state(), QAbstractSocket::UnconnectedState);
    // After release the worker must deliver exactly one answer. The extra wait proves no second
    // query follows, and all three replies must be byte-identical.
    QTRY_COMPARE(delivered.count(), 1);
    QTest::qWait(100);
    QCOMPARE(delivered.count(), 1);
    const auto list = delivered.at(0).at(0).value<std::vector<PersonInfo>>();
    const QByteArray body = HttpTestClient::parse(requests[0]->received).body;
    QCOMPARE(body, PersonsFormat::personsJson(list, delivered.at(0).at(1).toSize()));
    QCOMPARE(requests[1]->received, requests[0]->received);
    QCOMPARE(requests[2]->received, requests[0]->received);
}

QTEST_GUILESS_MAIN(TestHttpApiWorker)
#include "tst_httpapiworker.moc"
