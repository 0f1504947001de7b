// The real program with its publisher on, against the real mosquitto broker: the broker tells the fleet the
// device is gone when the program is killed or hangs, and the Grafana dashboard asks only for what the
// program's metrics page serves.
#include "devserverprocess.h"
#include "httptestclient.h"
#include "metricspage.h"
#include "mosquittobroker.h"
#include "runningdevice.h"
#include "testenv.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {
// The shortest the client library takes.
constexpr int keepAliveS = MqttConfig::MinKeepAliveS;

// Every metric name the dashboard's queries use.
QSet<QString> dashboardMetrics(QStringList &queries)
{
    QFile file(TestEnv::sourceDir() + QStringLiteral("/packaging/grafana/dashboards/kestrelon-fleet.json"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QJsonArray panels =
        QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("panels")).toArray();
    QSet<QString> names;
    static const QRegularExpression metric(QStringLiteral("\\bkestrelon_[a-z0-9_]+"));
    for (const QJsonValue &panel : panels) {
        for (const QJsonValue &target : panel.toObject().value(QStringLiteral("targets")).toArray()) {
            const QString expr = target.toObject().value(QStringLiteral("expr")).toString();
            queries << expr;
            for (auto match = metric.globalMatch(expr); match.hasNext();)
                names << match.next().captured();
        }
    }
    return names;
}
} // namespace

class TestFleetProgram : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    // The program's log lines about the publisher, and its warnings, after a failure.
    void init();
    void cleanup();
    void dashboardAsksForServedMetrics();
    void brokerTellsTheDeviceIsGone_data();
    void brokerTellsTheDeviceIsGone();

private:
    // Starts the program registered, its publisher on the broker, the simulated scene as its camera.
    void startDevice(RunningDevice &device, const MosquittoBroker &broker);

    DevServerProcess m_server;
    // A new device for each test: the program's home, kept until cleanup() has read its log.
    std::unique_ptr<QTemporaryDir> m_home;
};

void TestFleetProgram::initTestCase() { QVERIFY(m_server.start()); }

void TestFleetProgram::init() { m_home = std::make_unique<QTemporaryDir>(); }

void TestFleetProgram::cleanup()
{
    QFile log(m_home->path() + QStringLiteral("/data/Kestrelon/kestrelon.log"));
    if (QTest::currentTestFailed() && log.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : log.readAll().split('\n')) {
            if (line.contains("MQTT") || line.contains("|E]") || line.contains("|W]"))
                qWarning("%s", line.constData());
        }
    }
    m_home.reset();
}

void TestFleetProgram::startDevice(RunningDevice &device, const MosquittoBroker &broker)
{
    device.server = &m_server;
    QVERIFY(device.prepareScene(QStringLiteral("sim://persons=3&seed=7&size=320x240"),
                                [&broker](KestrelonClientConfig &config) {
                                    config.mqtt.enabled = true;
                                    config.mqtt.url = broker.url();
                                    config.mqtt.keepAliveS = keepAliveS;
                                }));
    device.startRegistered(QStringLiteral("I"));
}

void TestFleetProgram::dashboardAsksForServedMetrics()
{
    QTemporaryDir brokerDir;
    MosquittoBroker broker(brokerDir.path());
    QVERIFY2(broker.start(), qPrintable(broker.error()));
    RunningDevice device(m_home->path());
    startDevice(device, broker);
    QTRY_VERIFY_WITH_TIMEOUT(device.analyticsRunning(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(device.logCount(QStringLiteral("MQTT connected to ")) == 1, 15000);

    const HttpReply reply = HttpTestClient::get(RunningDevice::ApiPort, "/metrics");
    QCOMPARE(reply.status(), 200);
    const MetricsPage page = MetricsPage::parse(reply.body);
    QVERIFY2(page.ok, qPrintable(page.error));
    // A family whose labelled series have not happened yet (no server command so far) is there by its HELP and
    // TYPE lines; the parser names a counter's family without "_total".
    QSet<QString> served;
    for (const MetricsPage::Sample &sample : page.samples)
        served << sample.name;
    for (auto family = page.familyTypes.constBegin(); family != page.familyTypes.constEnd(); ++family)
        served << family.key() << family.key() + QStringLiteral("_total");
    QStringList queries;
    const QSet<QString> used = dashboardMetrics(queries);
    QVERIFY2(queries.size() >= 10, "the dashboard could not be read");
    for (const QString &name : used)
        QVERIFY2(served.contains(name), qPrintable(name + QStringLiteral(" is not on /metrics")));
    QCOMPARE(page.value(QStringLiteral("kestrelon_mqtt_connected")), 1.0);

    // Prometheus's own linter on the same page.
    QProcess promtool;
    promtool.setProcessChannelMode(QProcess::MergedChannels);
    promtool.start(QStringLiteral("promtool"), {QStringLiteral("check"), QStringLiteral("metrics")});
    QVERIFY(promtool.waitForStarted());
    promtool.write(reply.body);
    promtool.closeWriteChannel();
    QVERIFY(promtool.waitForFinished(30000));
    QVERIFY2(promtool.exitCode() == 0, promtool.readAll().constData());
}

void TestFleetProgram::brokerTellsTheDeviceIsGone_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<double>("limitS");

    // The socket closes with the process: the broker sends the last will at once.
    QTest::newRow("killed") << int(SIGKILL) << keepAliveS * 1.5;
    // A hung program keeps its socket open: only the missing keep-alive tells, 1.5 times it after the last packet,
    // and mosquitto 2.0 looks at its clients' keep-alives only every few seconds.
    QTest::newRow("frozen") << int(SIGSTOP) << keepAliveS * 2.5;
}

void TestFleetProgram::brokerTellsTheDeviceIsGone()
{
    QFETCH(int, signal);
    QFETCH(double, limitS);
    QTemporaryDir brokerDir;
    MosquittoBroker broker(brokerDir.path());
    QVERIFY2(broker.start(), qPrintable(broker.error()));
    MqttSubscriber subscriber(broker);
    QVERIFY(subscriber.start({QStringLiteral("kestrelon/#")}));
    RunningDevice device(m_home->path());
    startDevice(device, broker);
    const QString prefix = QStringLiteral("kestrelon/") + QString::number(device.deviceId);
    const QString availability = prefix + QStringLiteral("/availability");

    QVERIFY2(subscriber.waitForCount(availability, 1, 30000), qPrintable(subscriber.describe()));
    QCOMPARE(subscriber.messages(availability).last().payload, QByteArray("online"));
    // The simulated people come in, with their ids, as they do on the local event stream.
    QVERIFY2(subscriber.waitForCount(prefix + QStringLiteral("/events"), 1, 30000), qPrintable(subscriber.describe()));
    const QJsonObject first =
        QJsonDocument::fromJson(subscriber.messages(prefix + QStringLiteral("/events")).first().payload).object();
    QCOMPARE(first.value(QStringLiteral("event")).toString(), QStringLiteral("person-enter"));
    QVERIFY(first.value(QStringLiteral("data")).toObject().contains(QStringLiteral("id")));

    const double before = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    QCOMPARE(::kill(pid_t(device.program.pid()), signal), 0);
    const int seen = subscriber.messages(availability).size();
    QVERIFY2(subscriber.waitForCount(availability, seen + 1, keepAliveS * 1500 + 5000),
             qPrintable(subscriber.describe()));
    const MqttSubscriber::Message gone = subscriber.messages(availability).last();
    QCOMPARE(gone.payload, QByteArray("offline"));
    const double afterS = gone.receivedS - before;
    qInfo("offline %.2f s after the signal, keep-alive %d s", afterS, keepAliveS);
    QVERIFY2(afterS <= limitS, qPrintable(QString::number(afterS)));
    device.program.killAll();
}

QTEST_GUILESS_MAIN(TestFleetProgram)
#include "tst_fleetprogram.moc"
