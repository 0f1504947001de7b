/*
 * Checks the program's Prometheus monitoring page by starting an HTTP server in a thread, fetching
 * the page over TCP and parsing it with MetricsPage::scrape into samples and family types.
 * initTestCase installs the status and analytics data providers and records restarts before any
 * server exists, so every test function's server reports them. Metrics is driven through static
 * calls, so its counters carry over from one test function to the next. That is why most checks
 * compare two scrapes and assert the difference, not an absolute value. cleanup turns HTTP
 * counting back on after each test, since one test switches it off.
 */
#include "common/camerahealth.h"
#include "modules/downloader/downloader.h"
#include "modules/httpserver/analyticsdataprovider.h"
#include "modules/httpserver/statusdataprovider.h"
#include "modules/metrics/metrics.h"

#include "fakeanalyticsworker.h"
#include "httptestclient.h"
#include "metricspage.h"

#include <QNetworkProxy>
#include <QTcpServer>
#include <QtTest>

#include <cmath>
#include <limits>

using Labels = QMap<QString, QString>;

// The monitoring page over TCP, checked with a real Prometheus text parser.
class TestMetricsPage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void restartsOutliveTheProcess_data();
    void restartsOutliveTheProcess();
    void answersAreCountedByRouteAndStatus();
    void everyFamilyParsesWithItsType();
    void statesAndLabelValues();
    void downloadsAreCountedByOutcome();

private:
    // Held for the whole run so the status provider built from it keeps a live configuration.
    QSharedPointer<KestrelonClientConfig> m_config;
    // Fake worker behind the analytics provider; it stands in for the analytics library.
    QSharedPointer<FakeAnalyticsWorker> m_worker;
};

void TestMetricsPage::initTestCase()
{
    // Registered before any server thread starts, since queued signal connections across threads
    // need the type known to the meta-type system.
    qRegisterMetaType<std::vector<PersonInfo>>("std::vector<PersonInfo>");
    // The configuration file sits in the system temp folder, so the test writes nothing into the
    // source tree.
    m_config = QSharedPointer<KestrelonClientConfig>::create(QDir::tempPath() + QStringLiteral("/kestrelon.conf"));
    m_config->PIN = QStringLiteral("X7K2QA");
    // Emitting changed lets anything listening to the configuration pick up the new PIN.
    emit m_config->changed();
    // Both providers are installed before any server is created, so every request the tests send
    // finds them.
    StatusDataProvider::setInstance(QSharedPointer<StatusDataProvider>::create(m_config));
    m_worker = QSharedPointer<FakeAnalyticsWorker>::create();
    AnalyticsDataProvider::setInstance(QSharedPointer<AnalyticsDataProvider>::create(m_worker));

    // What earlier processes left.
    QFile::remove(Metrics::countFile());
    // Ten restarts with assorted exit codes; the six rows of the data table below add up to the
    // same ten.
    for (const int code : {0x17, 0x17, 0x27, 0x47, 0x87, 0x87, 0x87, 1, 0x37, 0x0f})
        Metrics::recordRestart(code);
}

// Runs after every test function, so switching counting off in one test cannot silence requests in
// the next.
void TestMetricsPage::cleanup() { Metrics::setHttpCountingEnabled(true); }

// One row per restart reason, giving the count the page must show under that reason label.
void TestMetricsPage::restartsOutliveTheProcess_data()
{
    QTest::addColumn<QString>("reason");
    QTest::addColumn<int>("count");

    QTest::newRow("update") << "update" << 2;
    // A restart the user interface asked for during an update counts as the user interface's.
    QTest::newRow("user interface") << "user_interface" << 2;
    QTest::newRow("hung analytics") << "analytics_hung" << 1;
    QTest::newRow("connection lock") << "connection_lock" << 3;
    QTest::newRow("worker ended the loop") << "analytics_worker" << 1;
    QTest::newRow("other") << "other" << 1;
}

void TestMetricsPage::restartsOutliveTheProcess()
{
    QFETCH(QString, reason);
    QFETCH(int, count);
    // The restarts were recorded before this server was created, yet the page must still report
    // them.
    HttpServerInThread server;
    const MetricsPage page = MetricsPage::scrape(server.port());
    QVERIFY2(page.ok, qPrintable(page.error));
    QCOMPARE(page.value(QStringLiteral("kestrelon_restarts_total"), {{QStringLiteral("reason"), reason}}),
             double(count));
}

void TestMetricsPage::answersAreCountedByRouteAndStatus()
{
    HttpServerSettings settings;
    // A 64-byte limit lets the 200-byte request line sent later overflow it and be answered with
    // 414.
    settings.maxLineBytes = 64;
    HttpServerInThread server(0, settings);
    const auto requests = [&server](const QByteArray &target, int times) {
        for (int i = 0; i < times; ++i)
            HttpTestClient::get(server.port(), target);
    };
    // Reads seven route and status pairs in a fixed order. For example, "/getstatus" in lower case
    // falls under route other with 404, and the over-long line is counted under route none.
    const auto rows = [](const MetricsPage &page) {
        const QString name = QStringLiteral("kestrelon_http_requests_total");
        const auto row = [&](const char *route, const char *code) {
            return page.count(
                name, {{QStringLiteral("route"), QLatin1String(route)}, {QStringLiteral("code"), QLatin1String(code)}});
        };
        return QVector<double>{row("/getStatus", "200"),  row("/getPin", "400"),     row("other", "404"),
                               row("/getPersons", "200"), row("/startMedia", "400"), row("none", "414"),
                               row("/metrics", "200")};
    };

    const MetricsPage before = MetricsPage::scrape(server.port());
    QVERIFY2(before.ok, qPrintable(before.error));
    // The content type of version 0.0.4 of the Prometheus text format, which scrapers use to pick
    // their parser.
    QCOMPARE(before.contentType, QByteArray("text/plain; version=0.0.4; charset=utf-8"));

    requests("/getStatus?format=json", 3);
    requests("/getPin?format=xml", 2);
    requests("/getstatus", 1);
    requests("/getPersons?format=json", 2);
    requests("/startMedia", 1);
    // Sent raw, because the request line is "GET /" plus 200 letters, far past the 64-byte limit
    // set above.
    HttpTestClient::exchange(server.port(), "GET /" + QByteArray(200, 'a') + " HTTP/1.1\r\n");
    const MetricsPage after = MetricsPage::scrape(server.port());
    QVERIFY2(after.ok, qPrintable(after.error));
    // The differences from the first scrape give just this test's traffic, whatever earlier tests
    // left in the counters.
    QVector<double> moved = rows(after);
    const QVector<double> base = rows(before);
    for (int i = 0; i < moved.size(); ++i)
        moved[i] -= base[i];
    // The first page is counted once it has been sent, so the second one sees it.
    QCOMPARE(moved, (QVector<double>{3, 2, 1, 2, 1, 1, 1}));

    // Requests made while counting is off must leave the /getStatus 200 row exactly where the
    // previous scrape saw it.
    Metrics::setHttpCountingEnabled(false);
    requests("/getStatus?format=json", 2);
    const MetricsPage uncounted = MetricsPage::scrape(server.port());
    QCOMPARE(rows(uncounted)[0], rows(after)[0]);
}

void TestMetricsPage::everyFamilyParsesWithItsType()
{
    HttpServerInThread server;
    const MetricsPage page = MetricsPage::scrape(server.port());
    QVERIFY2(page.ok, qPrintable(page.error));
    // Counter families are keyed without the _total suffix their samples carry, so
    // kestrelon_restarts here matches the samples named kestrelon_restarts_total.
    const QMap<QString, QString> expected{
        {QStringLiteral("kestrelon_info"), QStringLiteral("gauge")},
        {QStringLiteral("kestrelon_uptime_seconds"), QStringLiteral("gauge")},
        {QStringLiteral("kestrelon_connection_state"), QStringLiteral("gauge")},
        {QStringLiteral("kestrelon_session_state"), QStringLiteral("gauge")},
        {QStringLiteral("kestrelon_analytics_running"), QStringLiteral("gauge")},
        {QStringLiteral("kestrelon_camera_ok"), QStringLiteral("gauge")},
        {QStringLiteral("kestrelon_camera_state"), QStringLiteral("gauge")},
        {QStringLiteral("kestrelon_camera_fps"), QStringLiteral("gauge")},
        {QStringLiteral("kestrelon_persons_in_view"), QStringLiteral("gauge")},
        {QStringLiteral("kestrelon_audience_passers"), QStringLiteral("counter")},
        {QStringLiteral("kestrelon_audience_viewers"), QStringLiteral("counter")},
        {QStringLiteral("kestrelon_frames_analysed"), QStringLiteral("counter")},
        {QStringLiteral("kestrelon_preview_clients"), QStringLiteral("gauge")},
        {QStringLiteral("kestrelon_preview_frames"), QStringLiteral("counter")},
        {QStringLiteral("kestrelon_mqtt_connected"), QStringLiteral("gauge")},
        {QStringLiteral("kestrelon_mqtt_events_published"), QStringLiteral("counter")},
        {QStringLiteral("kestrelon_mqtt_events_dropped"), QStringLiteral("counter")},
        {QStringLiteral("kestrelon_mqtt_events_queued"), QStringLiteral("gauge")},
        {QStringLiteral("kestrelon_mqtt_reconnects"), QStringLiteral("counter")},
        {QStringLiteral("kestrelon_http_requests"), QStringLiteral("counter")},
        {QStringLiteral("kestrelon_server_commands"), QStringLiteral("counter")},
        {QStringLiteral("kestrelon_library_downloads"), QStringLiteral("counter")},
        {QStringLiteral("kestrelon_library_installs"), QStringLiteral("counter")},
        {QStringLiteral("kestrelon_restarts"), QStringLiteral("counter")}};
    // The whole map is compared, so a family that is added, dropped or retyped fails the test.
    QCOMPARE(page.familyTypes, expected);

    const double uptime = page.value(QStringLiteral("kestrelon_uptime_seconds"));
    // Positive and below ten minutes, since the process started only a short time before.
    QVERIFY(uptime > 0 && uptime < 600);
    QTest::qWait(20);
    // The uptime must grow across a 20 ms wait, so it has to be reported with finer resolution
    // than whole seconds.
    QVERIFY(MetricsPage::scrape(server.port()).value(QStringLiteral("kestrelon_uptime_seconds")) > uptime);

    // Going by the expected rows, false is counted as answered and true as failed. A command the
    // page does not know, such as Whatever, is counted under other.
    Metrics::countServerCommand(QStringLiteral("Freeze"), false);
    Metrics::countServerCommand(QStringLiteral("Image"), true);
    Metrics::countServerCommand(QStringLiteral("Whatever"), true);
    Metrics::countDownload(Metrics::DownloadOutcome::Failed);
    Metrics::countInstall(Metrics::InstallOutcome::RolledBack);
    const MetricsPage counted = MetricsPage::scrape(server.port());
    // The counters are shared by the whole process, so each check takes the change between the
    // first page and this one.
    const auto moved = [&](const char *name, const Labels &labels) {
        return counted.count(QLatin1String(name), labels) - page.count(QLatin1String(name), labels);
    };
    const auto labels = [](const char *key, const char *value, const char *outcome) {
        return Labels{{QLatin1String(key), QLatin1String(value)}, {QStringLiteral("outcome"), QLatin1String(outcome)}};
    };
    QCOMPARE(moved("kestrelon_server_commands_total", labels("command", "Freeze", "answered")), 1.0);
    QCOMPARE(moved("kestrelon_server_commands_total", labels("command", "Image", "failed")), 1.0);
    QCOMPARE(moved("kestrelon_server_commands_total", labels("command", "other", "failed")), 1.0);
    QCOMPARE(moved("kestrelon_library_downloads_total", {{QStringLiteral("outcome"), QStringLiteral("failed")}}), 1.0);
    QCOMPARE(moved("kestrelon_library_installs_total", {{QStringLiteral("outcome"), QStringLiteral("rolled_back")}}),
             1.0);
}

void TestMetricsPage::statesAndLabelValues()
{
    HttpServerInThread server;
    // A library may call its version anything; the label must still read back as it was.
    const QString version = QStringLiteral("2.0 \"beta\" C:\\lib\nnext");
    Metrics::setLibraryVersion(version);
    Metrics::setStates(QStringLiteral("connected"), QStringLiteral("frozen"), false, false);
    MetricsPage page = MetricsPage::scrape(server.port());
    QVERIFY2(page.ok, qPrintable(page.error));
    // The info gauge is always 1; its labels carry the version strings.
    QCOMPARE(page.value(QStringLiteral("kestrelon_info"), {{QStringLiteral("version"), QStringLiteral("1.4.1")},
                                                           {QStringLiteral("library_version"), version}}),
             1.0);
    // Summing every connection_state sample shows that exactly one state is set and all the others
    // are 0.
    double active = 0;
    for (const MetricsPage::Sample &sample : page.samples) {
        if (sample.name == QLatin1String("kestrelon_connection_state"))
            active += sample.value;
    }
    QCOMPARE(active, 1.0);
    QCOMPARE(page.value(QStringLiteral("kestrelon_connection_state"),
                        {{QStringLiteral("state"), QStringLiteral("connected")}}),
             1.0);
    QCOMPARE(
        page.value(QStringLiteral("kestrelon_session_state"), {{QStringLiteral("state"), QStringLiteral("frozen")}}),
        1.0);

    // A name the page does not know sets no state rather than a wrong one.
    Metrics::setStates(QStringLiteral("somethingNew"), QString(), true, true);
    page = MetricsPage::scrape(server.port());
    for (const MetricsPage::Sample &sample : page.samples) {
        if (sample.name == QLatin1String("kestrelon_connection_state") ||
            sample.name == QLatin1String("kestrelon_session_state"))
            QCOMPARE(sample.value, 0.0);
    }
    QCOMPARE(page.value(QStringLiteral("kestrelon_analytics_running")), 1.0);
    QCOMPARE(page.value(QStringLiteral("kestrelon_camera_ok")), 1.0);

    // The camera's health: one state set, and a rate in tenths, or NaN when the library cannot count frames.
    Metrics::setCameraHealth(static_cast<int>(CameraHealth::State::NoFrames), 12.34);
    page = MetricsPage::scrape(server.port());
    QCOMPARE(
        page.value(QStringLiteral("kestrelon_camera_state"), {{QStringLiteral("state"), QStringLiteral("no-frames")}}),
        1.0);
    QCOMPARE(page.value(QStringLiteral("kestrelon_camera_state"), {{QStringLiteral("state"), QStringLiteral("ok")}}),
             0.0);
    QCOMPARE(page.value(QStringLiteral("kestrelon_camera_fps")), 12.3);
    // A negative rate comes out as NaN. Matching the newlines on both sides checks that the value
    // fills a whole line.
    Metrics::setCameraHealth(static_cast<int>(CameraHealth::State::Ok), -1);
    page = MetricsPage::scrape(server.port());
    QVERIFY2(page.ok, qPrintable(page.error));
    QVERIFY(page.text.contains("\nkestrelon_camera_fps NaN\n"));

    // The page is written into room reckoned in advance; the widest number must still come out whole.
    Metrics::addFramesAnalysed(std::numeric_limits<quint64>::max());
    page = MetricsPage::scrape(server.port());
    QVERIFY2(page.ok, qPrintable(page.error));
    QVERIFY(page.text.contains("\nkestrelon_frames_analysed_total 18446744073709551615\n"));
}

void TestMetricsPage::downloadsAreCountedByOutcome()
{
    HttpServerInThread server;
    const auto downloads = [&server](const char *outcome) {
        return MetricsPage::scrape(server.port())
            .value(QStringLiteral("kestrelon_library_downloads_total"),
                   {{QStringLiteral("outcome"), QLatin1String(outcome)}});
    };
    const double completed = downloads("completed");
    const double failed = downloads("failed");

    // The test server speaks plain HTTP, so plain downloads must be allowed.
    Downloader downloader(2000);
    downloader.setPlainHttpAllowed(true);
    // Every proxy query gets an empty list, not the system's settings.
    downloader.setProxyQuery([](const QNetworkProxyQuery &) { return QList<QNetworkProxy>(); });
    QSignalSpy done(&downloader, &Downloader::downloaded);
    QSignalSpy error(&downloader, &Downloader::error);
    const QString target = QDir::tempPath() + QStringLiteral("/analytics.zip");
    // One of the test server's own routes serves as the download source, so the download completes
    // without any outside host.
    downloader.download(QStringLiteral("http://127.0.0.1:%1/getPin").arg(server.port()), target);
    QVERIFY(done.wait(10000));
    // Listening and then closing yields a local port with nothing behind it, so the second
    // download fails.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 closedPort = closed.serverPort();
    closed.close();
    downloader.download(QStringLiteral("http://127.0.0.1:%1/lib.zip").arg(closedPort), target);
    QVERIFY(error.wait(10000));

    // Each outcome rises by exactly one, the completed download and the failed one each counted
    // once.
    QCOMPARE(downloads("completed"), completed + 1);
    QCOMPARE(downloads("failed"), failed + 1);
}

QTEST_GUILESS_MAIN(TestMetricsPage)
#include "tst_metricspage.moc"
