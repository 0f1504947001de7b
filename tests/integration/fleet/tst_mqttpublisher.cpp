// The fleet publisher against the real mosquitto broker, read back with mosquitto_sub: what goes out and in
// which order, what happens while the broker is away, Home Assistant's discovery, and logins it refuses.
#include "logcapture.h"
#include "metricspage.h"
#include "modules/metrics/metrics.h"
#include "modules/mqtt/mqttpublisher.h"
#include "mosquittobroker.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// The publisher builds its topics and Home Assistant ids from this id, so the "kestrelon/42"
// prefix here and the "kestrelon-42" ids checked below must change together with it.
constexpr qint64 deviceId = 42;
const QString prefix = QStringLiteral("kestrelon/42");
const QString eventsTopic = prefix + QStringLiteral("/events");
const QString availabilityTopic = prefix + QStringLiteral("/availability");

// Every person has the same size, and attentive is the only thing a test varies; flipping it for
// an id already present is what produces a person-update event.
PersonInfo person(int id, bool attentive = false)
{
    PersonInfo p;
    p.id = id;
    p.attentive = attentive;
    p.size = 0.2F;
    return p;
}

// All built persons are inattentive, so sending the same ids again yields no event; only ids that
// appear or disappear do.
std::vector<PersonInfo> persons(std::initializer_list<int> ids)
{
    std::vector<PersonInfo> list;
    for (const int id : ids)
        list.push_back(person(id));
    return list;
}

// A payload that is not a JSON object gives an empty object, so the field checks that follow fail
// instead of crashing.
QJsonObject json(const QByteArray &payload) { return QJsonDocument::fromJson(payload).object(); }

// "person-enter 7" for each event, in the order received.
QStringList eventNames(const QList<MqttSubscriber::Message> &messages)
{
    QStringList names;
    for (const MqttSubscriber::Message &message : messages) {
        const QJsonObject event = json(message.payload);
        names << event.value(QStringLiteral("event")).toString() + QLatin1Char(' ') +
                     QString::number(
                         event.value(QStringLiteral("data")).toObject().value(QStringLiteral("id")).toInt());
    }
    return names;
}

// Renders and parses the whole process-wide metrics registry on each call; the counters carry over
// between tests in this process, which is why the tests below compare differences or use ">=".
double metric(const char *name) { return MetricsPage::parse(Metrics::render()).value(QLatin1String(name)); }

// Stats every 300 ms let a 5 s wait see three of them; the hour-long poll interval keeps polling
// from firing during a test; and retries between 50 and 400 ms give several attempts inside the
// short waits of the outage and refused-login tests.
MqttPublisherSettings fastSettings()
{
    MqttPublisherSettings settings;
    settings.pollMs = 3600000;
    settings.statsMs = 300;
    settings.retryFirstMs = 50;
    settings.retryMaxMs = 400;
    return settings;
}

// The keep-alive is fixed at 5 s for every test here, independent of the fleet program's minimum.
MqttConfig configFor(const MosquittoBroker &broker)
{
    MqttConfig config;
    config.enabled = true;
    config.url = broker.url();
    config.keepAliveS = 5;
    return config;
}

} // namespace

class TestMqttPublisher : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void publishesEventsCameraAndStatsInOrder();
    void queuedEventsArriveOnceInOrder_data();
    void queuedEventsArriveOnceInOrder();
    void discoveryFollowsHomeAssistant();
    void refusedLoginIsToldOnceAndRetried_data();
    void refusedLoginIsToldOnceAndRetried();

private:
    // A fresh directory per test, made in init(), holds that test's broker files.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestMqttPublisher::init()
{
    // Registered before every test, ahead of any publisher being built.
    MqttPublisher::registerMetaTypes();
    m_dir = std::make_unique<QTemporaryDir>();
}

void TestMqttPublisher::publishesEventsCameraAndStatsInOrder()
{
    MosquittoBroker broker(m_dir->path());
    QVERIFY2(broker.start(), qPrintable(broker.error()));
    MqttSubscriber subscriber(broker);
    QVERIFY(subscriber.start({prefix + QStringLiteral("/#")}));

    MqttPublisher publisher(fastSettings());
    publisher.configure(configFor(broker), deviceId, QStringLiteral("Entrance"), QStringLiteral("2.3.0"));
    QVERIFY2(subscriber.waitForCount(availabilityTopic, 1, 10000), qPrintable(subscriber.describe()));
    QCOMPARE(subscriber.messages(availabilityTopic).first().payload, QByteArray("online"));
    QTRY_COMPARE(metric("kestrelon_mqtt_connected"), 1.0);

    // Camera health goes out when its state changes, not with every new frame rate.
    const QString cameraTopic = prefix + QStringLiteral("/camera");
    // The publisher's first camera message, sent before any health arrives, is the "absent" state;
    // waiting for it keeps it first in the comparison at the end.
    QVERIFY(subscriber.waitForCount(cameraTopic, 1, 5000));
    // Ok at 25, then Ok at 24 (same state, so nothing is sent), then NoFrames: only two more
    // messages are expected.
    publisher.receiveCameraHealth({CameraHealth::State::Ok, 25});
    publisher.receiveCameraHealth({CameraHealth::State::Ok, 24});
    publisher.receiveCameraHealth({CameraHealth::State::NoFrames, 0});

    // Traced: {1} enters 1; {1,2} enters 2; 1 becoming attentive updates 1; {2} makes 1 leave;
    // {2,3} enters 3; the empty list makes 2 and then 3 leave, giving the seven names below.
    const std::vector<std::vector<PersonInfo>> lists{persons({1}), persons({1, 2}), {person(1, true), person(2)},
                                                     persons({2}), persons({2, 3}), {}};
    for (const auto &list : lists)
        publisher.receivePersons(list, QSize(1280, 720));
    const QStringList expected{QStringLiteral("person-enter 1"),  QStringLiteral("person-enter 2"),
                               QStringLiteral("person-update 1"), QStringLiteral("person-leave 1"),
                               QStringLiteral("person-enter 3"),  QStringLiteral("person-leave 2"),
                               QStringLiteral("person-leave 3")};
    QVERIFY2(subscriber.waitForCount(eventsTopic, expected.size(), 10000), qPrintable(subscriber.describe()));
    const QList<MqttSubscriber::Message> events = subscriber.messages(eventsTopic);
    QCOMPARE(eventNames(events), expected);
    // Event ids start above 0 and must strictly increase in arrival order.
    qint64 lastId = 0;
    for (const MqttSubscriber::Message &message : events) {
        const qint64 id = qint64(json(message.payload).value(QStringLiteral("id")).toDouble());
        QVERIFY2(id > lastId, message.payload.constData());
        lastId = id;
    }
    // The full set of fields is checked on an enter only.
    const QJsonObject enter = json(events.first().payload).value(QStringLiteral("data")).toObject();
    for (const char *field : {"age", "gender", "emotion", "attentive", "x", "y", "size"})
        QVERIFY2(enter.contains(QLatin1String(field)), field);
    // The last event is a leave, and only it is checked for a duration.
    QVERIFY(json(events.last().payload).value(QStringLiteral("data")).toObject().contains(QStringLiteral("duration")));

    QList<QByteArray> states;
    for (const MqttSubscriber::Message &message : subscriber.messages(cameraTopic))
        states << message.payload;
    QCOMPARE(states, (QList<QByteArray>{R"({"fps":0,"state":"absent"})", R"({"fps":25,"state":"ok"})",
                                        R"({"fps":0,"state":"no-frames"})"}));

    // The figures come on their interval.
    const QString statsTopic = prefix + QStringLiteral("/stats");
    // Three stats messages ensure the last one was sent after the person list became empty, so
    // persons must be 0.
    QVERIFY(subscriber.waitForCount(statsTopic, 3, 5000));
    const QJsonObject stats = json(subscriber.messages(statsTopic).last().payload);
    QCOMPARE(stats.value(QStringLiteral("persons")).toInt(), 0);
    QCOMPARE(stats.value(QStringLiteral("library_version")).toString(), QStringLiteral("2.3.0"));
    QCOMPARE(stats.value(QStringLiteral("version")).toString(), QStringLiteral("1.4.1"));
    for (const char *field : {"attentive", "fps", "uptime_s", "reconnects"})
        QVERIFY2(stats.contains(QLatin1String(field)), field);
    // ">=" because the counter also holds events from the other tests in this process.
    QTRY_COMPARE(metric("kestrelon_mqtt_events_published_total") >= expected.size(), true);
}

void TestMqttPublisher::queuedEventsArriveOnceInOrder_data()
{
    QTest::addColumn<int>("capacity");
    QTest::addColumn<int>("eventsWhileAway");

    // With capacity 8 and 6 events nothing is dropped; with capacity 4 and 10 events the 6 oldest
    // are dropped and the last 4 remain.
    QTest::newRow("all kept") << 8 << 6;
    QTest::newRow("oldest dropped") << 4 << 10;
}

void TestMqttPublisher::queuedEventsArriveOnceInOrder()
{
    QFETCH(int, capacity);
    QFETCH(int, eventsWhileAway);

    MosquittoBroker broker(m_dir->path());
    QVERIFY2(broker.start(), qPrintable(broker.error()));
    // A persistent session on a broker that keeps it on disk: the subscriber misses nothing of the outage.
    MqttSubscriber subscriber(broker);
    // A fixed session id lets the broker hold the subscriber's messages across the restart.
    subscriber.setSessionId(QStringLiteral("fleet-watcher"));
    QVERIFY(subscriber.start({eventsTopic}));

    MqttPublisherSettings settings = fastSettings();
    settings.queueCapacity = capacity;
    MqttPublisher publisher(settings);
    publisher.configure(configFor(broker), deviceId, {}, {});
    QTRY_VERIFY(publisher.isConnected());
    // One event delivered before the outage sets the baseline and makes sure the connection is
    // fully working.
    publisher.receivePersons(persons({100}), {});
    QVERIFY(subscriber.waitForCount(eventsTopic, 1, 10000));
    // Both counters are cumulative across rows and tests, so only their change is asserted.
    const double droppedBefore = metric("kestrelon_mqtt_events_dropped_total");
    const double reconnectsBefore = metric("kestrelon_mqtt_reconnects_total");

    broker.stop();
    QTRY_VERIFY(!publisher.isConnected());
    QCOMPARE(metric("kestrelon_mqtt_connected"), 0.0);
    // Someone comes and goes, again and again: an enter, then a leave.
    QStringList sent;
    // Person 100 stays throughout, so only visitors produce events: i=0 enters 200, i=1 makes 200
    // leave, i=2 enters 201, and so on.
    for (int i = 0; i < eventsWhileAway; ++i) {
        const int visitor = 200 + i / 2;
        if (i % 2 == 0) {
            publisher.receivePersons(persons({100, visitor}), {});
            sent << QStringLiteral("person-enter %1").arg(visitor);
        } else {
            publisher.receivePersons(persons({100}), {});
            sent << QStringLiteral("person-leave %1").arg(visitor);
        }
    }
    // The queue holds at most capacity events, so the surplus shows up as dropped.
    const int kept = qMin(capacity, eventsWhileAway);
    QCOMPARE(publisher.queued(), kept);
    QCOMPARE(metric("kestrelon_mqtt_events_queued"), double(kept));
    QCOMPARE(metric("kestrelon_mqtt_events_dropped_total") - droppedBefore, double(eventsWhileAway - kept));
    // Away for a while, with the publisher trying again meanwhile.
    QTest::qWait(2000);
    // The restart must keep the same port and persisted session, or the subscriber would not
    // receive the queued events.
    QVERIFY2(broker.restart(), qPrintable(broker.error()));

    // One event from before the outage plus exactly the kept ones.
    QVERIFY2(subscriber.waitForCount(eventsTopic, 1 + kept, 15000), qPrintable(subscriber.describe()));
    // Nothing more, and nothing twice.
    QTest::qWait(500);
    // For the 10-into-4 row, mid(6) keeps i=6..9: enter 203, leave 203, enter 204, leave 204, so
    // the oldest are the ones lost.
    const QStringList expected = QStringList{QStringLiteral("person-enter 100")} + sent.mid(eventsWhileAway - kept);
    QCOMPARE(eventNames(subscriber.messages(eventsTopic)), expected);
    QTRY_COMPARE(metric("kestrelon_mqtt_events_queued"), 0.0);
    // Several failed attempts happened during the 2 s outage, yet the counter must grow by exactly
    // one.
    QCOMPARE(metric("kestrelon_mqtt_reconnects_total") - reconnectsBefore, 1.0);
}

void TestMqttPublisher::discoveryFollowsHomeAssistant()
{
    MosquittoBroker broker(m_dir->path());
    QVERIFY2(broker.start(), qPrintable(broker.error()));
    MqttSubscriber subscriber(broker);
    QVERIFY(subscriber.start({QStringLiteral("homeassistant/sensor/#"), availabilityTopic}));
    // Collects the discovery config messages for device 42 from everything received, in arrival
    // order, including empty-payload removals.
    const auto configs = [&subscriber] {
        QList<MqttSubscriber::Message> found;
        for (const MqttSubscriber::Message &message : subscriber.messages()) {
            if (message.topic.startsWith(QLatin1String("homeassistant/sensor/kestrelon-42/")) &&
                message.topic.endsWith(QLatin1String("/config")))
                found << message;
        }
        return found;
    };

    MqttPublisher publisher(fastSettings());
    publisher.configure(configFor(broker), deviceId, QStringLiteral("Entrance"), {});
    // One config each for persons, attentive and camera.
    QVERIFY(subscriber.waitFor([&configs](const QList<MqttSubscriber::Message> &) { return configs().size() >= 3; },
                               10000));
    QSet<QString> objects;
    for (const MqttSubscriber::Message &message : configs()) {
        const QJsonObject config = json(message.payload);
        objects << config.value(QStringLiteral("unique_id")).toString();
        QCOMPARE(config.value(QStringLiteral("availability_topic")).toString(), availabilityTopic);
        QVERIFY(config.value(QStringLiteral("state_topic")).toString().startsWith(prefix + QLatin1Char('/')));
        QCOMPARE(config.value(QStringLiteral("device")).toObject().value(QStringLiteral("name")).toString(),
                 QStringLiteral("Entrance"));
    }
    QCOMPARE(objects, (QSet<QString>{QStringLiteral("kestrelon-42_persons"), QStringLiteral("kestrelon-42_attentive"),
                                     QStringLiteral("kestrelon-42_camera")}));

    // Home Assistant comes back after a restart: it is told again.
    QVERIFY(mqttPublish(broker, QStringLiteral("homeassistant/status"), "online"));
    // Announcing "online" on Home Assistant's status topic must make the publisher resend all
    // three configs, bringing the total to six.
    QVERIFY2(
        subscriber.waitFor([&configs](const QList<MqttSubscriber::Message> &) { return configs().size() >= 6; }, 10000),
        qPrintable(subscriber.describe()));

    // Switched off: the sensors are removed and the device says it is offline.
    MqttConfig off = configFor(broker);
    off.enabled = false;
    // Reconfiguring with enabled off must remove the sensors and then go offline.
    publisher.configure(off, deviceId, QStringLiteral("Entrance"), {});
    QVERIFY2(
        subscriber.waitFor([&configs](const QList<MqttSubscriber::Message> &) { return configs().size() >= 9; }, 10000),
        qPrintable(subscriber.describe()));
    // The three configs after the first six are removals: an empty payload, which Home Assistant
    // treats as deleting the entity.
    for (const MqttSubscriber::Message &message : configs().mid(6))
        QVERIFY2(message.payload.isEmpty(), message.payload.constData());
    QVERIFY(subscriber.waitFor(
        [](const QList<MqttSubscriber::Message> &got) {
            // Offline must be the very last message overall, so it comes after the removals.
            return !got.isEmpty() && got.last().topic == availabilityTopic && got.last().payload == "offline";
        },
        10000));
    QVERIFY(!publisher.isConnected());
}

void TestMqttPublisher::refusedLoginIsToldOnceAndRetried_data()
{
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("withAuthority");
    QTest::addColumn<bool>("allowSelfSigned");
    // Empty: the first attempt succeeds.
    QTest::addColumn<QString>("failure");

    const QString right = QStringLiteral("s3cret-right");
    // Wrong password over plain TCP; TLS with neither a CA file nor self-signed allowed fails
    // verification; the last two rows connect on the first try by either trusting the broker's CA
    // or allowing self-signed.
    QTest::newRow("wrong password") << false << QStringLiteral("s3cret-wrong") << false << false
                                    << QStringLiteral("not authorised");
    QTest::newRow("untrusted certificate")
        << true << right << false << false << QStringLiteral("certificate verify failed");
    QTest::newRow("TLS with the authority") << true << right << true << false << QString();
    QTest::newRow("self-signed allowed") << true << right << false << true << QString();
}

void TestMqttPublisher::refusedLoginIsToldOnceAndRetried()
{
    QFETCH(bool, tls);
    QFETCH(QString, password);
    QFETCH(bool, withAuthority);
    QFETCH(bool, allowSelfSigned);
    QFETCH(QString, failure);

    MosquittoBroker::Options options;
    options.tls = tls;
    options.user = QStringLiteral("fleet");
    // The broker always expects the right password; only the client's password varies by row.
    options.password = QStringLiteral("s3cret-right");
    MosquittoBroker broker(m_dir->path());
    QVERIFY2(broker.start(options), qPrintable(broker.error()));
    MqttSubscriber subscriber(broker);
    QVERIFY(subscriber.start({availabilityTopic}));

    LogCapture log;
    MqttConfig config = configFor(broker);
    config.user = options.user;
    config.password = password;
    // Without the authority the client has no CA file, which is what makes the
    // untrusted-certificate row fail.
    config.caFile = withAuthority ? broker.caFile() : QString();
    config.allowSelfSigned = allowSelfSigned;
    MqttPublisher publisher(fastSettings());
    publisher.configure(config, deviceId, {}, {});

    if (!failure.isEmpty()) {
        // Several attempts, one line.
        QTest::qWait(1500);
        // The 1.5 s wait spans several 50 to 400 ms retries, all of which must fail.
        QVERIFY(!publisher.isConnected());
        // Exactly one warning carrying the failure text, however many attempts failed.
        QVERIFY2(log.count('W', failure) == 1, qPrintable(log.lines().join(QLatin1Char('\n'))));
        // A refused client must never have announced itself online.
        QVERIFY(subscriber.messages(availabilityTopic).isEmpty());
        // Put right, it gets in on its next attempt.
        config.password = options.password;
        // Both failing rows are fixed the same way, by supplying the right password and the
        // broker's CA file together.
        config.caFile = broker.caFile();
        publisher.configure(config, deviceId, {}, {});
    }
    QVERIFY2(subscriber.waitForCount(availabilityTopic, 1, 10000), qPrintable(log.lines().join(QLatin1Char('\n'))));
    QVERIFY(publisher.isConnected());
    QCOMPARE(subscriber.messages(availabilityTopic).last().payload, QByteArray("online"));
    // Both passwords begin with "s3cret", so this asserts that neither the right nor the wrong one
    // reaches the log.
    for (const QString &line : log.lines())
        QVERIFY2(!line.contains(QLatin1String("s3cret")), qPrintable(line));
}

QTEST_GUILESS_MAIN(TestMqttPublisher)
#include "tst_mqttpublisher.moc"
