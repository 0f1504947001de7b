/*
 * Tests the local HTTP API by writing raw requests over TCP to a server running in its own thread,
 * with a scripted fake worker supplying persons through the analytics provider. initTestCase
 * installs one status provider for the whole run, and that provider reads the shared m_config,
 * which setStatus edits. init resets the status and builds a fresh worker, provider and server for
 * every test, and cleanup tears them down in reverse order. Most tests are data driven and compare
 * the status line, headers and exact body bytes, so any change in wording or layout shows.
 */
#include "modules/httpserver/analyticsdataprovider.h"
#include "modules/httpserver/httpresponses.h"
#include "modules/httpserver/personsformat.h"
#include "modules/httpserver/statusdataprovider.h"

#include "fakeanalyticsworker.h"
#include "httptestclient.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QtTest>

// The local API over TCP, with a scripted worker behind the persons provider.
class TestHttpApi : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void routes_data();
    void routes();
    void status_data();
    void status();
    void personsJson();
    void personNames_data();
    void personNames();
    void audienceXml_data();
    void audienceXml();
    void mediaReachTheWorker_data();
    void mediaReachTheWorker();
    void pendingQueryIsShared();
    void withoutProviderAnswers500();

private:
    void setStatus(const QString &pin, const QString &key, qint64 id);

    QSharedPointer<KestrelonClientConfig> m_config;
    QSharedPointer<FakeAnalyticsWorker> m_worker;
    std::unique_ptr<HttpServerInThread> m_server;
};

namespace {

// The "/" reply when no persons are seen. audienceXml keeps everything before "<viewers>" as it is
// and swaps in only the viewers part, so the presence section must stay all zeros. Its age groups
// have no youngs, while the viewers section has them.
const QByteArray emptyXml =
    "<result><presence><audienceSize>0</audienceSize><gender><males>0</males><females>0</females><unknown>0</unknown>"
    "</gender><ageGroup><children>0</children><adults>0</adults><seniors>0</seniors></ageGroup><detailed><males>"
    "<children>0</children><adults>0</adults><seniors>0</seniors></males><females><children>0</children><adults>0"
    "</adults><seniors>0</seniors></females></detailed></presence><viewers><audienceSize>0</audienceSize><gender>"
    "<males>0</males><females>0</females><unknown>0</unknown></gender><ageGroup><children>0</children><youngs>0"
    "</youngs><adults>0</adults><seniors>0</seniors></ageGroup><detailed><males><children>0</children><youngs>0"
    "</youngs><adults>0</adults><seniors>0</seniors></males><females><children>0</children><youngs>0</youngs>"
    "<adults>0</adults><seniors>0</seniors></females></detailed></viewers></result>";

// Spelled out rather than taken from the code, so that a changed byte shows.
const QByteArray helpText = "Available requests:\n"
                            "Get persons at the front of the camera: /getPersons?format=json\n"
                            "Request for backward compatibility: /\n"
                            "Get pin for registration in json:/getPin?format=json\n"
                            "Get pin for registration in text format: /getPin?format=text\n"
                            "Start specific movie with given name(urlencoded string) and duration in secods (integer): "
                            "/startMedia?name=media_name&duration=duration_in_seconds\n"
                            "Start specific movie with given name(urlencoded string) and default duration(2147483647): "
                            "/startMedia?name=media_name\n"
                            "Stop specific movie with given name(urlencoded string): /stopMedia?name=media_name\n"
                            "Stop all movies: /stopMedia\n";

// Builds a person from an id and the raw age, gender and emotion codes. Every other field keeps
// its default.
PersonInfo person(int id, int age, int gender, int emotion = 0)
{
    PersonInfo p;
    p.id = id;
    p.age = age;
    p.gender = gender;
    p.emotion = emotion;
    return p;
}

} // namespace

void TestHttpApi::initTestCase()
{
    // Registered by this name so the vector can serve as the audienceXml data column and as a
    // signal argument.
    qRegisterMetaType<std::vector<PersonInfo>>("std::vector<PersonInfo>");
    // One config file under the temp dir serves the whole run. The status provider created next
    // keeps reading this object, which setStatus later changes.
    m_config = QSharedPointer<KestrelonClientConfig>::create(QDir::tempPath() + QStringLiteral("/kestrelon.conf"));
    StatusDataProvider::setInstance(QSharedPointer<StatusDataProvider>::create(m_config));
}

void TestHttpApi::init()
{
    // Reset before each test so rows that expect pin X7K2QA and NotRegistered still hold after
    // status() has set another pin. An empty key with id 0 gives NotRegistered.
    setStatus(QStringLiteral("X7K2QA"), {}, 0);
    m_worker = QSharedPointer<FakeAnalyticsWorker>::create();
    // A new fake worker and provider for each test, so that held answers and call counts from one
    // test cannot leak into the next.
    AnalyticsDataProvider::setInstance(QSharedPointer<AnalyticsDataProvider>::create(m_worker));
    m_server = std::make_unique<HttpServerInThread>();
}

void TestHttpApi::cleanup()
{
    // The server goes first so that no request can reach a provider that is being cleared. The
    // provider, built from the worker, is cleared before the worker pointer is dropped.
    m_server.reset();
    AnalyticsDataProvider::setInstance({});
    m_worker.reset();
}

void TestHttpApi::setStatus(const QString &pin, const QString &key, qint64 id)
{
    m_config->PIN = pin;
    m_config->analyticsKey = key;
    m_config->analyticsId = id;
    // The status provider only sees the new values once changed() is emitted.
    emit m_config->changed();
}

void TestHttpApi::routes_data()
{
    // Each row gives the request target (path and query), the expected status code, the
    // Content-Type and the exact body.
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");

    const QByteArray text = "text/plain";
    // With a pin and no key, the status is NotRegistered. The default and text formats return this
    // same JSON body, only labelled text/plain.
    const QByteArray statusJson = "{\n    \"device\": {\n        \"pin\": \"X7K2QA\",\n"
                                  "        \"status\": \"NotRegistered\"\n    }\n}\n";
    const QByteArray jsonOnly = "No supported format. Allowed values: ['json'].";
    const QByteArray jsonOrText = "No supported format. Allowed values: ['json', 'text'].";
    const QByteArray startName = "Name must be not empty string, with lenght < 256";

    // The format value is matched with case, so JSON in capitals is refused.
    QTest::newRow("persons without format") << QByteArray("/getPersons") << 400 << text << jsonOnly;
    QTest::newRow("persons JSON upper case") << QByteArray("/getPersons?format=JSON") << 400 << text << jsonOnly;
    QTest::newRow("persons empty") << QByteArray("/getPersons?format=json") << 200 << QByteArray("application/json")
                                   << QByteArray("{\n    \"persons\": [\n    ]\n}\n");
    QTest::newRow("audience empty") << QByteArray("/") << 200 << QByteArray("application/xml") << emptyXml;
    QTest::newRow("pin default") << QByteArray("/getPin") << 200 << text << QByteArray("X7K2QA");
    QTest::newRow("pin json") << QByteArray("/getPin?format=json") << 200 << QByteArray("application/json")
                              << QByteArray("{\n    \"PIN\": \"X7K2QA\"\n}\n");
    // Query keys are not percent-decoded, so "form%61t" is not seen as format and the pin comes
    // back in the default text form.
    QTest::newRow("key not decoded") << QByteArray("/getPin?form%61t=json") << 200 << text << QByteArray("X7K2QA");
    // A key without "=" counts as present with an empty value and is refused like "format=".
    QTest::newRow("key without equals") << QByteArray("/getPin?format") << 400 << text << jsonOrText;
    QTest::newRow("pin xml") << QByteArray("/getPin?format=xml") << 400 << text << jsonOrText;
    QTest::newRow("status default") << QByteArray("/getStatus") << 200 << text << statusJson;
    QTest::newRow("status text") << QByteArray("/getStatus?format=text") << 200 << text << statusJson;
    QTest::newRow("status json") << QByteArray("/getStatus?format=json") << 200 << QByteArray("application/json")
                                 << statusJson;
    QTest::newRow("status empty format") << QByteArray("/getStatus?format=") << 400 << text << jsonOrText;
    QTest::newRow("start without name") << QByteArray("/startMedia") << 400 << text << startName;
    QTest::newRow("start empty name") << QByteArray("/startMedia?name=") << 400 << text << startName;
    // A name of 255 characters is accepted and 256 is refused. An accepted media request answers
    // 200 with an empty body.
    QTest::newRow("start 255") << "/startMedia?name=" + QByteArray(255, 'n') << 200 << text << QByteArray();
    QTest::newRow("start 256") << "/startMedia?name=" + QByteArray(256, 'n') << 400 << text << startName;
    // Non-numeric or empty durations, and values above 2147483647, are refused with the same
    // message.
    QTest::newRow("start bad duration") << QByteArray("/startMedia?name=a&duration=abc") << 400 << text
                                        << QByteArray("0 < duration <= 2147483647");
    QTest::newRow("start empty duration")
        << QByteArray("/startMedia?name=a&duration=") << 400 << text << QByteArray("0 < duration <= 2147483647");
    QTest::newRow("start duration overflow") << QByteArray("/startMedia?name=a&duration=2147483648") << 400 << text
                                             << QByteArray("0 < duration <= 2147483647");
    // Stop with no name stops everything, but an explicitly empty name is refused.
    QTest::newRow("stop all") << QByteArray("/stopMedia") << 200 << text << QByteArray();
    QTest::newRow("stop empty name") << QByteArray("/stopMedia?name=") << 400 << text
                                     << QByteArray("Name must be not empty string, with length < 256");
    QTest::newRow("stop 256") << "/stopMedia?name=" + QByteArray(256, 'n') << 400 << text
                              << QByteArray("Name must be not empty string, with length < 256");
    // The path is matched before any percent-decoding and with case, and any unknown path gets 404
    // with the help text.
    QTest::newRow("encoded path") << QByteArray("/get%50in") << 404 << text << helpText;
    QTest::newRow("case matters") << QByteArray("/getpin") << 404 << text << helpText;
}

void TestHttpApi::routes()
{
    QFETCH(QByteArray, target);
    QFETCH(int, status);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);

    // Turns the expected code into the full status line, because the client reports the raw line.
    const QHash<int, QByteArray> statusTexts{{200, "200 OK"}, {400, "400 Bad Request"}, {404, "404 Not Found"}};
    const HttpReply reply = HttpTestClient::get(m_server->port(), target);
    // Every reply must end with the server closing the connection, to match "Connection: close".
    QVERIFY(reply.closedByServer);
    QCOMPARE(reply.statusLine, "HTTP/1.1 " + statusTexts.value(status));
    QCOMPARE(reply.header("Content-Type"), contentType);
    QCOMPARE(reply.header("Connection"), QByteArray("close"));
    QCOMPARE(reply.body, body);
}

void TestHttpApi::status_data()
{
    // Key and id decide the status: no key gives NotRegistered, a key with id 0 gives
    // NotAuthenticated, and both give OK. Only OK adds "id", which is printed first because the
    // keys come out sorted.
    QTest::addColumn<QString>("key");
    QTest::addColumn<qint64>("id");
    QTest::addColumn<QByteArray>("device");

    QTest::newRow("not registered") << QString() << qint64(0)
                                    << QByteArray("\"pin\": \"P1\",\n        \"status\": \"NotRegistered\"");
    QTest::newRow("not authenticated") << QStringLiteral("k") << qint64(0)
                                       << QByteArray("\"pin\": \"P1\",\n        \"status\": \"NotAuthenticated\"");
    QTest::newRow("ok") << QStringLiteral("k") << qint64(4021)
                        << QByteArray("\"id\": 4021,\n        \"pin\": \"P1\",\n        \"status\": \"OK\"");
}

void TestHttpApi::status()
{
    QFETCH(QString, key);
    QFETCH(qint64, id);
    QFETCH(QByteArray, device);

    setStatus(QStringLiteral("P1"), key, id);
    const HttpReply reply = HttpTestClient::get(m_server->port(), "/getStatus?format=json");
    // Wraps the device fragment in the four-space indented layout used for every JSON reply.
    QCOMPARE(reply.body, "{\n    \"device\": {\n        " + device + "\n    }\n}\n");
}

void TestHttpApi::personsJson()
{
    // Absolute values are the relative ones scaled to the 640×480 frame. x uses the width and y
    // and size use the height, and results are cut to whole pixels: 0.25×480 = 120 and 0.5×640 =
    // 320. In the second person, 0.9999999×480 gives 479, not 480. Relative values are cut to six
    // decimals, so 0.1234567 shows as 0.123456.
    PersonInfo first = person(7, 2, 1, 1);
    first.duration = 12;
    first.attentive = true;
    first.size = 0.25f;
    first.x = 0.5f;
    first.y = 0.75f;
    // Age code 9 and gender code -1 both map to "undefined", and emotion 0 maps to "neutral". An
    // unset attentive flag prints false.
    PersonInfo second = person(8, 9, -1, 0);
    second.duration = 3;
    second.size = 0.1234567f;
    second.x = 0.7f;
    second.y = 0.9999999f;
    // The fake worker answers every persons query with this list and frame size.
    m_worker->setPersons({first, second}, QSize(640, 480));

    const HttpReply reply = HttpTestClient::get(m_server->port(), "/getPersons?format=json");
    QCOMPARE(reply.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(reply.body, QByteArray(R"({
    "persons": [
        {
            "age": "adult",
            "attentive": true,
            "duration": 12,
            "emotion": "happy",
            "face": {
                "absolute": {
                    "size": 120,
                    "x": 320,
                    "y": 360
                },
                "relative": {
                    "size": 0.25,
                    "x": 0.5,
                    "y": 0.75
                }
            },
            "gender": "male",
            "id": 7
        },
        {
            "age": "undefined",
            "attentive": false,
            "duration": 3,
            "emotion": "neutral",
            "face": {
                "absolute": {
                    "size": 59,
                    "x": 448,
                    "y": 479
                },
                "relative": {
                    "size": 0.123456,
                    "x": 0.7,
                    "y": 0.999999
                }
            },
            "gender": "undefined",
            "id": 8
        }
    ]
}
)"));
}

void TestHttpApi::personNames_data()
{
    QTest::addColumn<int>("age");
    QTest::addColumn<int>("gender");
    QTest::addColumn<int>("emotion");
    QTest::addColumn<QStringList>("names");

    // Age codes 0 to 3 map to kid, young, adult and senior, gender 0 to female and 1 to male, and
    // emotion 0 to 3 to neutral, happy, angry and surprise. Codes out of range give "undefined"
    // for age and gender but "neutral" for emotion.
    QTest::newRow("kid female angry") << 0 << 0 << 2 << QStringList{"kid", "female", "angry"};
    QTest::newRow("young male surprise") << 1 << 1 << 3 << QStringList{"young", "male", "surprise"};
    QTest::newRow("senior unknown neutral") << 3 << -1 << 0 << QStringList{"senior", "undefined", "neutral"};
    QTest::newRow("codes out of range") << 4 << 2 << 4 << QStringList{"undefined", "undefined", "neutral"};
    QTest::newRow("negative codes") << -1 << -2 << -1 << QStringList{"undefined", "undefined", "neutral"};
}

void TestHttpApi::personNames()
{
    QFETCH(int, age);
    QFETCH(int, gender);
    QFETCH(int, emotion);
    QFETCH(QStringList, names);

    // Calls the formatter directly, without the server.
    const QJsonObject object = PersonsFormat::personsObject({person(1, age, gender, emotion)}, QSize(640, 480));
    const QJsonObject json = object.value("persons").toArray().at(0).toObject();
    QCOMPARE(
        (QStringList{json.value("age").toString(), json.value("gender").toString(), json.value("emotion").toString()}),
        names);
}

void TestHttpApi::audienceXml_data()
{
    QTest::addColumn<std::vector<PersonInfo>>("persons");
    QTest::addColumn<QByteArray>("viewers");

    // Worked counts: everyone counts in audienceSize (5). Gender 2 (id 4) and age 7 (id 5) are
    // left out of their tallies, so males 2, females 1 and unknown 1. The detailed cells count
    // only persons with a valid gender of male or female and a valid age: id 1 as a male child and
    // id 2 as a female adult.
    QTest::newRow("mixed") << std::vector<PersonInfo>{person(1, 0, 1), person(2, 2, 0), person(3, 3, -1),
                                                      person(4, 1, 2), person(5, 7, 1)}
                           << QByteArray("<audienceSize>5</audienceSize><gender><males>2</males><females>1</females>"
                                         "<unknown>1</unknown></gender><ageGroup><children>1</children><youngs>1"
                                         "</youngs><adults>1</adults><seniors>1</seniors></ageGroup><detailed>"
                                         "<males><children>1</children><youngs>0</youngs><adults>0</adults>"
                                         "<seniors>0</seniors></males><females><children>0</children><youngs>0"
                                         "</youngs><adults>1</adults><seniors>0</seniors></females></detailed>");
    // Every cell a different count, so that two swapped cells show.
    std::vector<PersonInfo> cells;
    // Males get age+1 persons per age group (1, 2, 3, 4, total 10) and females get age+5 (5, 6, 7,
    // 8, total 26), so 36 in all. Each age group sums one male and one female cell, for example
    // 1+5 = 6 children.
    for (int gender : {1, 0})
        for (int age = 0; age < 4; ++age)
            for (int i = 0; i <= age + 4 * (1 - gender); ++i)
                cells.push_back(person(int(cells.size()), age, gender));
    QTest::newRow("distinct cells")
        << cells
        << QByteArray("<audienceSize>36</audienceSize><gender><males>10</males><females>26</females>"
                      "<unknown>0</unknown></gender><ageGroup><children>6</children><youngs>8"
                      "</youngs><adults>10</adults><seniors>12</seniors></ageGroup><detailed>"
                      "<males><children>1</children><youngs>2</youngs><adults>3</adults>"
                      "<seniors>4</seniors></males><females><children>5</children><youngs>6"
                      "</youngs><adults>7</adults><seniors>8</seniors></females></detailed>");
}

void TestHttpApi::audienceXml()
{
    QFETCH(std::vector<PersonInfo>, persons);
    QFETCH(QByteArray, viewers);

    m_worker->setPersons(persons, QSize(640, 480));
    const HttpReply reply = HttpTestClient::get(m_server->port(), "/");
    // The expected body is the empty reply up to "<viewers>" followed by the row's viewers part,
    // so the presence section must stay zeros whatever persons are seen.
    const int start = emptyXml.indexOf("<viewers>");
    QCOMPARE(reply.body, emptyXml.left(start) + "<viewers>" + viewers + "</viewers></result>");
}

void TestHttpApi::mediaReachTheWorker_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QString>("startedName");
    QTest::addColumn<int>("duration");
    QTest::addColumn<QString>("stoppedName");

    // Valid start and stop requests must reach the worker's signals with the decoded name and the
    // duration. Without a duration, 2147483647 is passed. A duration of -5 is expected to arrive
    // unchanged.
    QTest::newRow("start with duration") << QByteArray("/startMedia?name=My%20Clip&duration=30")
                                         << QStringLiteral("My Clip") << 30 << QString();
    QTest::newRow("start default duration")
        << QByteArray("/startMedia?name=promo") << QStringLiteral("promo") << 2147483647 << QString();
    QTest::newRow("start negative duration passed on")
        << QByteArray("/startMedia?name=a&duration=-5") << QStringLiteral("a") << -5 << QString();
    QTest::newRow("stop one") << QByteArray("/stopMedia?name=promo") << QString() << 0 << QStringLiteral("promo");
    // Stop all is expected to report an empty name.
    QTest::newRow("stop all") << QByteArray("/stopMedia") << QString() << 0 << QStringLiteral("");
}

void TestHttpApi::mediaReachTheWorker()
{
    QFETCH(QByteArray, target);
    QFETCH(QString, startedName);
    QFETCH(int, duration);
    QFETCH(QString, stoppedName);

    // The spies are attached before the request so that an emission during it is not missed.
    QSignalSpy started(m_worker.data(), &FakeAnalyticsWorker::mediaStarted);
    QSignalSpy stopped(m_worker.data(), &FakeAnalyticsWorker::mediaStopped);
    const HttpReply reply = HttpTestClient::get(m_server->port(), target);
    QCOMPARE(reply.status(), 200);
    QCOMPARE(reply.body, QByteArray());
    // A null startedName marks the stop rows.
    if (!startedName.isNull()) {
        // The signal may come after the reply, so the test waits for it.
        QTRY_COMPARE(started.count(), 1);
        QCOMPARE(started.at(0).at(0).toString(), startedName);
        QCOMPARE(started.at(0).at(1).toInt(), duration);
    } else {
        QTRY_COMPARE(stopped.count(), 1);
        QCOMPARE(stopped.at(0).at(0).toString(), stoppedName);
        // For a named stop the argument must be a non-null string, while stop all accepts a null
        // or an empty one.
        QVERIFY(!stopped.at(0).at(0).toString().isNull() || stoppedName.isEmpty());
    }
    // After a short pause exactly one signal in total must have fired, so there is no duplicate
    // and never both a start and a stop.
    QTest::qWait(20);
    QCOMPARE(started.count() + stopped.count(), 1);
}

void TestHttpApi::pendingQueryIsShared()
{
    m_worker->setPersons({person(1, 2, 1)}, QSize(640, 480));
    // With answers held, the first query stays outstanding while the other requests arrive.
    m_worker->setHoldAnswers(true);

    struct Pending
    {
        QTcpSocket socket;
        QByteArray received;
    };
    std::vector<std::unique_ptr<Pending>> requests;
    const QList<QByteArray> targets{"/getPersons?format=json", "/getPersons?format=json", "/"};
    for (const QByteArray &target : targets) {
        requests.push_back(std::make_unique<Pending>());
        Pending *p = requests.back().get();
        // Replies may come in pieces, so they are appended. p stays valid because each Pending
        // lives behind its own unique_ptr while the vector grows.
        QObject::connect(&p->socket, &QTcpSocket::readyRead, this, [p] { p->received += p->socket.readAll(); });
        p->socket.connectToHost(QHostAddress::LocalHost, m_server->port());
        QVERIFY(p->socket.waitForConnected(2000));
        // A minimal HTTP/1.1 request with no headers.
        p->socket.write("GET " + target + " HTTP/1.1\r\n\r\n");
        p->socket.flush();
        // The test waits until the first query is held in the worker, so the two later requests,
        // one of them the "/" audience request, arrive while it is pending.
        if (requests.size() == 1)
            QTRY_COMPARE(m_worker->heldQueries(), 1);
    }
    // The pause gives the server time to start any extra query. There must be none, and no socket
    // may have received anything yet.
    QTest::qWait(200);
    QCOMPARE(m_worker->getPersonsCalls(), 1);
    for (const auto &p : requests)
        QVERIFY(p->received.isEmpty());

    m_worker->releaseHeld();
    // The server closes each connection once it has answered.
    for (const auto &p : requests)
        QTRY_COMPARE(p->socket.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(m_worker->getPersonsCalls(), 1);
    const QByteArray persons = PersonsFormat::personsJson({person(1, 2, 1)}, QSize(640, 480));
    QCOMPARE(HttpTestClient::parse(requests[0]->received).body, persons);
    // Both persons requests got byte-identical replies from the one shared answer.
    QCOMPARE(requests[1]->received, requests[0]->received);
    // The audience reply comes from the same answer: its one male shows up as males 1.
    QVERIFY(HttpTestClient::parse(requests[2]->received).body.contains("<males>1</males>"));

    // The next request asks again.
    m_worker->setHoldAnswers(false);
    // Once the pending query is answered it is no longer shared, so a new request makes a second
    // call.
    QCOMPARE(HttpTestClient::get(m_server->port(), "/getPersons?format=json").body, persons);
    QCOMPARE(m_worker->getPersonsCalls(), 2);
}

void TestHttpApi::withoutProviderAnswers500()
{
    // Only the analytics provider is removed. The server and status provider stay, and both data
    // routes must answer 500.
    AnalyticsDataProvider::setInstance({});
    for (const QByteArray &target : {QByteArray("/getPersons?format=json"), QByteArray("/")}) {
        const HttpReply reply = HttpTestClient::get(m_server->port(), target);
        QCOMPARE(reply.statusLine, QByteArray("HTTP/1.1 500 Server Error"));
        QCOMPARE(reply.header("Content-Type"), QByteArray("text/plain"));
        QCOMPARE(reply.body, QByteArray("Data no available"));
    }
}

// Sockets and the QTRY waits need an event loop, which this main provides without a GUI.
QTEST_GUILESS_MAIN(TestHttpApi)
#include "tst_httpapi.moc"
