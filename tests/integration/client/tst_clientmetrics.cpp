// The metrics page of the real client against the real development server and analytics library: the
// gauges follow the connection, the session and the analytics, and the counters move as requests, server
// commands and persons come.
#include "clientharness.h"
#include "common/constants.h"
#include "common/paths.h"
#include "core/kestrelonclient.h"
#include "httptestclient.h"
#include "metricspage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QtTest>

using namespace KestrelonStatus;

namespace {

using Labels = QMap<QString, QString>;

Labels state(const char *name) { return {{QStringLiteral("state"), QLatin1String(name)}}; }

Labels command(const char *name)
{
    return {{QStringLiteral("command"), QLatin1String(name)}, {QStringLiteral("outcome"), QStringLiteral("answered")}};
}

} // namespace

class TestClientMetrics : public QObject
{
    Q_OBJECT

private slots:
    void followsTheDevice();
};

void TestClientMetrics::followsTheDevice()
{
    ClientHarness h;
    QVERIFY(h.startServer());
    ClientHarness::writeConfig();
    h.startClient();
    const quint16 port = h.settings.httpPort;
    const QString connection = QStringLiteral("kestrelon_connection_state");
    const QString session = QStringLiteral("kestrelon_session_state");
    const QString commands = QStringLiteral("kestrelon_server_commands_total");

    // Connected, waiting for the PIN to be approved.
    QVERIFY2(h.waitForStatus(ConnectionOk), qPrintable(h.describe()));
    MetricsPage page = MetricsPage::scrape(port);
    QVERIFY2(page.ok, qPrintable(page.error));
    QCOMPARE(page.value(connection, state("connected")), 1.0);
    QCOMPARE(page.value(session, state("sessionUnauthorized")), 1.0);
    QCOMPARE(page.value(QStringLiteral("kestrelon_analytics_running")), 0.0);
    QCOMPARE(page.value(QStringLiteral("kestrelon_info"),
                        {{QStringLiteral("version"), QStringLiteral("1.4.1")},
                         {QStringLiteral("library_version"), h.client()->getConfig()->analyticsVersion}}),
             1.0);
    QVERIFY(!h.client()->getConfig()->analyticsVersion.isEmpty());

    const qint64 id = h.registerDevice();
    QVERIFY2(id > 0, qPrintable(h.describe()));
    QVERIFY2(h.waitForTop(CameraOk), qPrintable(h.describe()));
    QTRY_COMPARE_WITH_TIMEOUT(HttpTestClient::personsOnApi(port), 3, 10000);
    page = MetricsPage::scrape(port);
    QVERIFY2(page.ok, qPrintable(page.error));
    QCOMPARE(page.value(session, state("unfrozen")), 1.0);
    QCOMPARE(page.value(QStringLiteral("kestrelon_analytics_running")), 1.0);
    QCOMPARE(page.value(QStringLiteral("kestrelon_camera_ok")), 1.0);
    QCOMPARE(page.value(QStringLiteral("kestrelon_persons_in_view")), 3.0);
    // The simulated scene steps once per delivered list: the frames move with the persons queries.
    const QString frames = QStringLiteral("kestrelon_frames_analysed_total");
    const double framesBefore = page.value(frames);
    QVERIFY(framesBefore > 0);
    HttpTestClient::personsOnApi(port);
    QTRY_VERIFY_WITH_TIMEOUT(MetricsPage::scrape(port).value(frames) > framesBefore, 10000);

    // A preview client on the image channel, and gone again.
    QLocalSocket preview;
    preview.connectToServer(Paths::localServerName(Constants::imageServerName));
    QVERIFY(preview.waitForConnected(5000));
    QTRY_COMPARE_WITH_TIMEOUT(MetricsPage::scrape(port).value(QStringLiteral("kestrelon_preview_clients")), 1.0, 10000);
    preview.disconnectFromServer();
    QTRY_COMPARE_WITH_TIMEOUT(MetricsPage::scrape(port).value(QStringLiteral("kestrelon_preview_clients")), 0.0, 10000);

    QVERIFY(page.count(QStringLiteral("kestrelon_http_requests_total"),
                       {{QStringLiteral("route"), QStringLiteral("/getPersons")},
                        {QStringLiteral("code"), QStringLiteral("200")}}) >= 1);

    // The server freezes the device: the client answers the command and stops the analytics.
    const double freezes = page.count(commands, command("Freeze"));
    h.server.api("POST", QStringLiteral("/api/devices/%1/state").arg(id),
                 QJsonObject{{QStringLiteral("frozen"), true}});
    QVERIFY2(h.waitForTop(DeviceFrozen), qPrintable(h.describe()));
    QTRY_COMPARE_WITH_TIMEOUT(HttpTestClient::personsOnApi(port), 0, 10000);
    page = MetricsPage::scrape(port);
    QVERIFY2(page.ok, qPrintable(page.error));
    QCOMPARE(page.count(commands, command("Freeze")), freezes + 1);
    QCOMPARE(page.value(session, state("frozen")), 1.0);
    QCOMPARE(page.value(connection, state("connected")), 1.0);
    QCOMPARE(page.value(QStringLiteral("kestrelon_analytics_running")), 0.0);
    QCOMPARE(page.value(QStringLiteral("kestrelon_camera_ok")), 0.0);
    QCOMPARE(page.value(QStringLiteral("kestrelon_persons_in_view")), 0.0);

    // The server goes away: the link is lost and the client tries again.
    QVERIFY(h.server.stop());
    QVERIFY2(h.waitForStatus(Connecting), qPrintable(h.describe()));
    page = MetricsPage::scrape(port);
    QCOMPARE(page.value(connection, state("connected")), 0.0);
    QCOMPARE(page.value(session, state("frozen")), 1.0);
}

QTEST_GUILESS_MAIN(TestClientMetrics)
#include "tst_clientmetrics.moc"
