/*
 * Tests the server-sent event stream from three sides: PersonEvents turns successive person lists
 * into enter, update and leave events; EventLog keeps a bounded window of numbered events and
 * decides whether a returning client resumes or is reset; and the HTTP server, polling the fake
 * worker only while clients listen, writes those events over TCP. Each test that starts a server
 * first creates a fresh FakeAnalyticsWorker in m_worker, installs a provider built on it as the
 * AnalyticsDataProvider instance, starts HttpServerInThread with its settings, and clears the
 * instance again at the end, so no test sees another's persons or call counts.
 */
#include "modules/httpserver/analyticsdataprovider.h"
#include "modules/httpserver/eventclients.h"
#include "modules/httpserver/eventhub.h"
#include "modules/httpserver/httpresponses.h"
#include "modules/httpserver/httpserver.h"
#include "modules/httpserver/personevents.h"

#include "eventstreamclient.h"
#include "fakeanalyticsworker.h"
#include "httptestclient.h"

#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

// The event stream: what changes in the person lists become, how a client resumes, and the stream over TCP.
class TestEventStream : public QObject
{
    Q_OBJECT

private slots:
    // Qt needs this registration before queued connections can carry the person list.
    void initTestCase();
    void personListsBecomeEvents();
    void resumeOrReset_data();
    void resumeOrReset();
    void streamOverTcp();
    void fullHubAndTalkingClients();
    void clientThatDoesNotReadIsDropped();
    void cameraStateOnStreamAndRoute();
    void newClientsHearOfPersonsInView();
    void idsOfAnEarlierRunDoNotResume();
    void resumingAfterIdleFindsThePersonsGone();
    void oneAddressCannotLockOthersOut();

private:
    // Replaced by each server test, so call counts and person lists start from nothing every time.
    QSharedPointer<FakeAnalyticsWorker> m_worker;
};

namespace {
// Position, size and gender are fixed (gender 1 reads back as "male"), so a test varies only id,
// attention, emotion and, to show that moving is no news, x.
PersonInfo person(int id, bool attentive, int emotion = 0, float x = 0.5F)
{
    PersonInfo p;
    p.id = id;
    p.attentive = attentive;
    p.emotion = emotion;
    p.x = x;
    p.y = 0.5F;
    p.size = 0.2F;
    p.gender = 1;
    return p;
}

// Flattens events to "type:id" so a whole batch compares against one QStringList; an event whose
// data has no id reads as 0.
QStringList types(const QList<StreamEvent> &events)
{
    QStringList names;
    for (const StreamEvent &event : events)
        names << event.type + QLatin1Char(':') + QString::number(event.data.value(QStringLiteral("id")).toInt());
    return names;
}

using StreamClient = EventStreamClient;
} // namespace

void TestEventStream::initTestCase() { qRegisterMetaType<std::vector<PersonInfo>>("std::vector<PersonInfo>"); }

// Each update compares the list with the previous one, at a time given in milliseconds.
void TestEventStream::personListsBecomeEvents()
{
    PersonEvents events;
    QCOMPARE(types(events.update({person(1, false)}, 0)), QStringList{"person-enter:1"});
    // Moving is no news; attention, emotion, age group and gender are.
    QCOMPARE(types(events.update({person(1, false, 0, 0.6F)}, 100)), QStringList());
    // The expected order puts the known person's update before the new person's entry.
    QCOMPARE(types(events.update({person(1, true), person(2, false)}, 1000)),
             (QStringList{"person-update:1", "person-enter:2"}));
    // Emotion going from 0 to 1 is enough for an update; the unchanged person 2 yields nothing.
    QCOMPARE(types(events.update({person(1, true, 1), person(2, false)}, 2000)), QStringList{"person-update:1"});
    // Times go in as milliseconds and durations come out as seconds: 4000 − 0 gives 4.0, and 4000
    // − 1000 gives 3.0 attentive.
    const QList<StreamEvent> left = events.update({person(2, false)}, 4000);
    QCOMPARE(types(left), QStringList{"person-leave:1"});
    // There from 0 to 4 s, attentive from 1 s.
    QCOMPARE(left.first().data.value(QStringLiteral("duration")).toDouble(), 4.0);
    QCOMPARE(left.first().data.value(QStringLiteral("attentive")).toDouble(), 3.0);
    // Person 2 is unchanged, so the only event is person 3's entry, whose data names emotion and
    // gender rather than giving their numbers.
    const QJsonObject entered = events.update({person(2, false), person(3, true, 1)}, 4100).first().data;
    QCOMPARE(entered.value(QStringLiteral("emotion")).toString(), QStringLiteral("happy"));
    QCOMPARE(entered.value(QStringLiteral("gender")).toString(), QStringLiteral("male"));
    // Clearing ends everyone still present, one leave each.
    QCOMPARE(types(events.clear(5000)), (QStringList{"person-leave:2", "person-leave:3"}));
}

// Columns: the id the client last saw, whether the log can resume from it, and how many events it
// hands back.
void TestEventStream::resumeOrReset_data()
{
    QTest::addColumn<qint64>("lastId");
    QTest::addColumn<bool>("resumes");
    QTest::addColumn<int>("missed");
    // The log keeps 5 of 8 events: ids 4 to 8.
    QTest::newRow("up to date") << qint64(8) << true << 0;
    QTest::newRow("missed two") << qint64(6) << true << 2;
    // Id 3 still resumes because the next event the client needs, 4, is the oldest kept; id 2
    // would need 3, which is gone.
    QTest::newRow("just before the oldest kept") << qint64(3) << true << 5;
    QTest::newRow("too old") << qint64(2) << false << 0;
    // 9 is above the last id given out, 8.
    QTest::newRow("never given out") << qint64(9) << false << 0;
}

void TestEventStream::resumeOrReset()
{
    QFETCH(qint64, lastId);
    QFETCH(bool, resumes);
    QFETCH(int, missed);
    // Five kept events, and with the second argument 1 the eight appends are numbered 1 to 8, as
    // the lastId check shows.
    EventLog log(5, 1);
    for (int i = 0; i < 8; ++i)
        log.append({0, QStringLiteral("person-enter"), {}});
    QCOMPARE(log.lastId(), qint64(8));
    QList<StreamEvent> events;
    // On a reset the list stays empty.
    QCOMPARE(log.since(lastId, events), resumes);
    QCOMPARE(events.size(), missed);
    // Resumed events continue directly after the client's id.
    if (missed > 0)
        QCOMPARE(events.first().id, lastId + 1);
}

// The first id is set to 1 so the expected ids are fixed: the first event is "id: 1".
void TestEventStream::streamOverTcp()
{
    m_worker = QSharedPointer<FakeAnalyticsWorker>::create();
    AnalyticsDataProvider::setInstance(QSharedPointer<AnalyticsDataProvider>::create(m_worker));
    HttpServerSettings settings;
    settings.events.pollMs = 20;
    settings.events.heartbeatMs = 150;
    settings.events.firstEventId = 1;
    HttpServerInThread server(0, settings);

    // Nobody listens: nobody is asked.
    QTest::qWait(100);
    // With no client connected the server never asks the worker.
    QCOMPARE(m_worker->getPersonsCalls(), 0);

    // Set before the client connects, so its first event is person 7's entry with id 1.
    m_worker->setPersons({person(7, true)}, QSize(640, 480));
    {
        StreamClient client(server.port());
        QVERIFY(client.waitFor("\r\n\r\n"));
        QVERIFY(client.received.startsWith("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"));
        QVERIFY2(client.waitFor("id: 1\nevent: person-enter\ndata: {"), client.received.constData());
        QVERIFY(client.received.contains("\"attentive\":true"));
        m_worker->setPersons({}, QSize(640, 480));
        QVERIFY2(client.waitFor("id: 2\nevent: person-leave\n"), client.received.constData());
        // The heartbeat is a comment line, which event stream readers ignore.
        QVERIFY(client.waitFor(": heartbeat\n\n"));
    }
    // Leaving the block closes the client; the server must notice before the poll count is
    // checked.
    QTRY_COMPARE(server.sessionCount(), 0);
    // With the last client gone the worker is left alone again.
    const int calls = m_worker->getPersonsCalls();
    QTest::qWait(100);
    // One poll already under way when the last client left is allowed.
    QVERIFY(m_worker->getPersonsCalls() <= calls + 1);

    {
        // Back with the last id it saw: the events after it, and then the live ones.
        m_worker->setPersons({person(8, false)}, QSize(640, 480));
        // Resuming from 1: the logged leave with id 2 is replayed, then polling restarts and
        // person 8's entry comes live; id 1 itself is not sent again.
        StreamClient client(server.port(), "Last-Event-ID: 1\r\n");
        QVERIFY2(client.waitFor("id: 2\nevent: person-leave\n"), client.received.constData());
        QVERIFY(client.waitFor("event: person-enter\n"));
        QVERIFY(!client.received.contains("id: 1\n"));
    }
    for (const QByteArray &header :
         {QByteArray("Last-Event-ID: 999\r\n"), QByteArray("Last-Event-ID: yesterday\r\n")}) {
        StreamClient client(server.port(), header);
        QVERIFY(client.waitFor(": heartbeat\n\n"));
        // An id from elsewhere starts with a reset; one that is no number is a fresh start.
        QCOMPARE(client.received.contains("event: reset\n"), header.contains("999"));
        // Neither start replays logged events such as the leave with id 2.
        QVERIFY(!client.received.contains("event: person-leave"));
    }
    AnalyticsDataProvider::setInstance({});
}

void TestEventStream::fullHubAndTalkingClients()
{
    m_worker = QSharedPointer<FakeAnalyticsWorker>::create();
    AnalyticsDataProvider::setInstance(QSharedPointer<AnalyticsDataProvider>::create(m_worker));
    HttpServerSettings settings;
    // Room for two, so the third connection is refused with a 503 and a message body before
    // closing.
    settings.events.maxClients = 2;
    settings.events.heartbeatMs = 100;
    HttpServerInThread server(0, settings);

    StreamClient first(server.port());
    StreamClient second(server.port());
    QVERIFY(first.waitFor("\r\n\r\n"));
    QVERIFY(second.waitFor("\r\n\r\n"));
    StreamClient third(server.port());
    QVERIFY(third.waitClosed());
    QVERIFY2(third.received.startsWith("HTTP/1.1 503 Service Unavailable\r\n"), third.received.constData());
    QVERIFY(third.received.endsWith("Too many event clients"));

    // The stream goes one way: a client that talks is closed, the other goes on.
    first.socket.write("hello\r\n");
    QVERIFY(first.waitClosed());
    // Cleared so only a heartbeat arriving after the first client's close counts as proof the
    // second is still served.
    second.received.clear();
    QVERIFY(second.waitFor(": heartbeat\n\n"));
    // A body sent with the request ends the stream just the same.
    QTcpSocket withBody;
    withBody.connectToHost(QStringLiteral("127.0.0.1"), server.port());
    QVERIFY(withBody.waitForConnected(2000));
    withBody.write("GET /events HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody");
    QTRY_COMPARE(withBody.state(), QAbstractSocket::UnconnectedState);
    AnalyticsDataProvider::setInstance({});
}

// Drives EventClients directly over loopback sockets: one peer reads everything, the other stops
// reading, and sends continue until the stalled one is dropped.
void TestEventStream::clientThatDoesNotReadIsDropped()
{
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    QTcpSocket reader;
    QTcpSocket stalled;
    // Emitted by left whenever a client is dropped, so the spy counts drops.
    EventClients clients(64 * 1024);
    QSignalSpy left(&clients, &EventClients::left);
    for (QTcpSocket *peer : {&reader, &stalled}) {
        peer->connectToHost(QHostAddress::LocalHost, listener.serverPort());
        QVERIFY(listener.waitForNewConnection(2000));
        QTcpSocket *socket = listener.nextPendingConnection();
        // Small kernel buffers, so that what is not read piles up in the client's own buffer soon.
        socket->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 4096);
        // Sockets from nextPendingConnection are children of the QTcpServer; detaching them keeps
        // their lifetime off the listener.
        socket->setParent(nullptr);
        // Each adopted client is written "head\n" first, five bytes counted in the reader's total
        // below.
        clients.adopt(socket, QSharedPointer<HttpRequest>::create(socket), "head\n");
    }
    // A one-byte read buffer stops this socket pulling from the kernel, so data backs up toward
    // the server side.
    stalled.setReadBufferSize(1);

    const QByteArray chunk(8 * 1024, 'x');
    qint64 received = 0;
    int sent = 0;
    // Up to 200 chunks of 8 KiB, about 1.6 MB, stopping as soon as a client is dropped.
    for (; sent < 200 && left.isEmpty(); ++sent) {
        clients.send(chunk);
        QTest::qWait(2);
        // The reader drains every round so only the stalled client falls behind.
        received += reader.readAll().size();
    }
    QCOMPARE(left.size(), 1);
    QVERIFY2(sent < 200, "the stalled client was never dropped");
    // Reading again, the stalled client finds its connection closed.
    stalled.setReadBufferSize(0);
    // The comma expression reads first, which lets the socket see the close, and then checks its
    // state.
    QTRY_VERIFY((stalled.readAll(), stalled.state() == QAbstractSocket::UnconnectedState));
    // The reader got everything sent, and goes on getting what comes.
    clients.send("after\n");
    // The += accumulates on every retry; the total expected is 5 for the head, 8192 per chunk sent
    // and 6 for "after\n", e.g. 5 + 10 × 8192 + 6 = 81931 if ten chunks went out.
    QTRY_COMPARE(received += reader.readAll().size(), qint64(5 + sent * chunk.size() + 6));
    QCOMPARE(left.size(), 1);
}

void TestEventStream::cameraStateOnStreamAndRoute()
{
    m_worker = QSharedPointer<FakeAnalyticsWorker>::create();
    const auto provider = QSharedPointer<AnalyticsDataProvider>::create(m_worker);
    AnalyticsDataProvider::setInstance(provider);
    HttpServerSettings settings;
    settings.events.firstEventId = 1;
    HttpServerInThread server(0, settings);
    const auto camera = [&server] {
        const HttpReply reply = HttpTestClient::get(server.port(), "/getCamera?format=json");
        return reply.status() == 200 ? QJsonDocument::fromJson(reply.body).object() : QJsonObject();
    };

    // Without format=json the route answers only with the fixed message.
    QCOMPARE(HttpTestClient::get(server.port(), "/getCamera").body, HttpMessages::jsonOnly.toUtf8());
    // Before the worker has judged anything there is no camera.
    QCOMPARE(camera(), (QJsonObject{{"state", "absent"}, {"fps", 0}}));
    provider->receiveCameraHealth({CameraHealth::State::Ok, 24.96});
    // The rate 24.96 is reported rounded, as 25.
    QCOMPARE(camera(), (QJsonObject{{"state", "ok"}, {"fps", 25}}));

    // A new client hears the state at once, with the last id given out; then every change of state, but not
    // a mere change of rate.
    StreamClient client(server.port());
    // With the first id 1 and nothing yet given out, the last id given out is 0; keys appear in
    // alphabetical order as QJsonObject keeps them.
    QVERIFY2(client.waitFor("id: 0\nevent: camera\ndata: {\"fps\":25,\"state\":\"ok\"}\n\n"),
             client.received.constData());
    // Ok to Unchanged is a change of state and gets id 1; the next call changes only the rate, 25
    // to 12, and gets no event.
    provider->receiveCameraHealth({CameraHealth::State::Unchanged, 25});
    provider->receiveCameraHealth({CameraHealth::State::Unchanged, 12});
    provider->receiveCameraHealth({CameraHealth::State::Absent, 0});
    // A rate of −1 goes out as null, with id 3.
    provider->receiveCameraHealth({CameraHealth::State::NoFrames, -1});
    QVERIFY2(client.waitFor("id: 3\n"), client.received.constData());
    QVERIFY2(client.received.endsWith("id: 1\nevent: camera\ndata: {\"fps\":25,\"state\":\"unchanged\"}\n\n"
                                      "id: 2\nevent: camera\ndata: {\"fps\":0,\"state\":\"absent\"}\n\n"
                                      "id: 3\nevent: camera\ndata: {\"fps\":null,\"state\":\"no-frames\"}\n\n"),
             client.received.constData());
    AnalyticsDataProvider::setInstance({});
}

void TestEventStream::newClientsHearOfPersonsInView()
{
    m_worker = QSharedPointer<FakeAnalyticsWorker>::create();
    AnalyticsDataProvider::setInstance(QSharedPointer<AnalyticsDataProvider>::create(m_worker));
    HttpServerSettings settings;
    settings.events.pollMs = 20;
    HttpServerInThread server(0, settings);
    m_worker->setPersons({person(5, true), person(6, false)}, QSize(640, 480));
    StreamClient first(server.port());
    // Seeing person 6 confirms both persons are in view before more clients join.
    QVERIFY(first.waitFor("\"id\":6"));
    // Collects ids of person-enter events in the order received.
    const auto enterIds = [](const StreamClient &client) {
        QList<int> ids;
        for (const StreamClient::Event &event : client.events()) {
            if (event.type == QLatin1String("person-enter"))
                ids << event.data.value(QStringLiteral("id")).toInt();
        }
        return ids;
    };

    // Another client while they are in view, and one whose id is too old, hear of both at once.
    for (const QByteArray &header : {QByteArray(), QByteArray("Last-Event-ID: 3\r\n")}) {
        StreamClient client(server.port(), header);
        // The camera event is awaited as the point by which the persons in view have been sent.
        QVERIFY2(client.waitFor("event: camera\n"), client.received.constData());
        QCOMPARE(enterIds(client), (QList<int>{5, 6}));
        // With the stale id the reset comes before the entries.
        QCOMPARE(client.events().first().type,
                 header.isEmpty() ? QStringLiteral("person-enter") : QStringLiteral("reset"));
    }
    AnalyticsDataProvider::setInstance({});
}

void TestEventStream::idsOfAnEarlierRunDoNotResume()
{
    m_worker = QSharedPointer<FakeAnalyticsWorker>::create();
    AnalyticsDataProvider::setInstance(QSharedPointer<AnalyticsDataProvider>::create(m_worker));
    HttpServerSettings settings;
    settings.events.pollMs = 20;
    qint64 earlier = -1;
    {
        HttpServerInThread server(0, settings);
        m_worker->setPersons({person(1, false)}, QSize(640, 480));
        StreamClient client(server.port());
        // waitForEvent gives the index of the first matching event, or a negative number if none
        // came in time.
        const int at = client.waitForEvent([](const StreamClient::Event &e) { return e.type == "person-enter"; });
        QVERIFY(at >= 0);
        earlier = client.events().at(at).id;
    }
    // The next run sees more events than the last one before the client comes back.
    HttpServerInThread server(0, settings);
    StreamClient watcher(server.port());
    // Three more entries, each awaited, so this run gives out more ids than the earlier one did.
    for (int id = 2; id < 5; ++id) {
        m_worker->setPersons({person(id, false)}, QSize(640, 480));
        QVERIFY(watcher.waitFor("\"id\":" + QByteArray::number(id)));
    }
    StreamClient back(server.port(), "Last-Event-ID: " + QByteArray::number(earlier) + "\r\n");
    QVERIFY2(back.waitFor("event: camera\n"), back.received.constData());
    QCOMPARE(back.events().first().type, QStringLiteral("reset"));
    // The reset carries an id of this run past the stale one.
    QVERIFY(back.events().first().id > earlier);
    AnalyticsDataProvider::setInstance({});
}

void TestEventStream::resumingAfterIdleFindsThePersonsGone()
{
    m_worker = QSharedPointer<FakeAnalyticsWorker>::create();
    AnalyticsDataProvider::setInstance(QSharedPointer<AnalyticsDataProvider>::create(m_worker));
    HttpServerSettings settings;
    settings.events.pollMs = 20;
    HttpServerInThread server(0, settings);
    m_worker->setPersons({person(9, true)}, QSize(640, 480));
    qint64 seen = -1;
    {
        StreamClient client(server.port());
        const int at = client.waitForEvent([](const StreamClient::Event &e) { return e.type == "person-enter"; });
        QVERIFY(at >= 0);
        seen = client.events().at(at).id;
    }
    // No session remains, so polling stops and person 9's departure happens while nobody listens.
    QTRY_COMPARE(server.sessionCount(), 0);
    m_worker->setPersons({}, QSize(640, 480));
    // Ends the headers with the blank line.
    const QByteArray resume = "Last-Event-ID: " + QByteArray::number(seen) + "\r\n\r\n";

    // Back with the last id it saw, its headers in one piece or after the request line: person 9 has left.
    for (const bool split : {false, true}) {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), server.port());
        QVERIFY(socket.waitForConnected(2000));
        // The request line goes alone; with split set it arrives a packet and 100 ms ahead of the
        // headers.
        socket.write("GET /events HTTP/1.1\r\n");
        if (split) {
            QVERIFY(socket.waitForBytesWritten(2000));
            QTest::qWait(100);
        }
        socket.write("Host: x\r\n" + resume);
        QByteArray received;
        QVERIFY2(QTest::qWaitFor([&] { return (received += socket.readAll()).contains("event: camera\n"); }, 5000),
                 received.constData());
        // The server learns of the departure on reconnect and reports it as a leave with the time
        // spent, not as a reset.
        QVERIFY2(received.contains("event: person-leave\ndata: {\"attentive\""), received.constData());
        QVERIFY(received.contains("\"id\":9"));
        QVERIFY(!received.contains("event: reset"));
    }
    AnalyticsDataProvider::setInstance({});
}

void TestEventStream::oneAddressCannotLockOthersOut()
{
    m_worker = QSharedPointer<FakeAnalyticsWorker>::create();
    AnalyticsDataProvider::setInstance(QSharedPointer<AnalyticsDataProvider>::create(m_worker));
    HttpServerInThread server;
    // As many clients as the stream takes, from one address, that never read.
    std::vector<std::unique_ptr<StreamClient>> idle;
    for (int i = 0; i < EventStreamSettings::DefaultMaxClients; ++i)
        idle.push_back(std::make_unique<StreamClient>(server.port()));
    std::vector<StreamClient *> taken;
    for (const auto &client : idle) {
        QVERIFY(client->waitFor("\r\n\r\n"));
        if (client->received.startsWith("HTTP/1.1 200 OK\r\n"))
            taken.push_back(client.get());
    }
    // Only the per-address share is admitted; the rest are refused although the total limit is not
    // reached.
    QCOMPARE(int(taken.size()), EventStreamSettings::DefaultMaxClientsPerAddress);

    // Binds to another loopback address, which still gets in.
    StreamClient other(server.port(), {}, QHostAddress(QStringLiteral("127.0.0.2")));
    QVERIFY(other.waitFor("\r\n\r\n"));
    QVERIFY2(other.received.startsWith("HTTP/1.1 200 OK\r\n"), other.received.constData());

    // One of the address's own going makes room for it again.
    taken.front()->socket.abort();
    bool admitted = false;
    // The server notices the abort asynchronously, so admission is retried up to 100 times, 50 ms
    // apart.
    for (int attempt = 0; attempt < 100 && !admitted; ++attempt) {
        StreamClient again(server.port());
        admitted = again.waitFor("\r\n\r\n") && again.received.startsWith("HTTP/1.1 200 OK\r\n");
        if (!admitted)
            QTest::qWait(50);
    }
    QVERIFY(admitted);
    AnalyticsDataProvider::setInstance({});
}

QTEST_GUILESS_MAIN(TestEventStream)
#include "tst_eventstream.moc"
