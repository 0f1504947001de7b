// The client controller's control of the analytics worker with the real analytics library: the guards
// before a start, a library that cannot be loaded, and the camera reports.
#include "clientharness.h"
#include "common/kestrelonclientconfig.h"
#include "common/paths.h"
#include "core/kestrelonclient.h"
#include "logcapture.h"
#include "testenv.h"

#include <QDir>
#include <QPointer>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

using namespace KestrelonStatus;

class TestClientAnalytics : public QObject
{
    Q_OBJECT

private slots:
    void startGuardsAndReports_data();
    void startGuardsAndReports();
    void lostCameraStopsThePreview();
    void workerThreads();
};

void TestClientAnalytics::startGuardsAndReports_data()
{
    QTest::addColumn<QString>("streamUrl");
    QTest::addColumn<int>("cameraType");
    QTest::addColumn<bool>("switchedOff");
    QTest::addColumn<QString>("libraryVariant");
    QTest::addColumn<int>("topCode");
    QTest::addColumn<int>("topPriority");
    QTest::addColumn<QString>("logLine");

    const QString scene = ClientHarness::SimulatedScene;
    QTest::newRow("switched off by the user")
        << scene << int(AnalyticsConfig::IpCamera) << true << QString() << int(AnalyticsSwitchedOff) << 2
        << "Could not start analytics Reason: analytics stoped by user";
    QTest::newRow("library lacks a symbol")
        << scene << int(AnalyticsConfig::IpCamera) << false << "no_Analytics_getPersons" << int(LibraryNotLoaded) << 2
        << "Analytics library loading error";
    QTest::newRow("no USB camera attached")
        << scene << int(AnalyticsConfig::UsbCamera) << false << QString() << int(CameraProblem) << 3
        << "Could not start analytics Reason: camera list is empty";
    QTest::newRow("camera never opens") << scene + QStringLiteral("&open=0") << int(AnalyticsConfig::IpCamera) << false
                                        << QString() << int(CameraProblem) << 6 << QString();
}

void TestClientAnalytics::startGuardsAndReports()
{
    QFETCH(QString, streamUrl);
    QFETCH(int, cameraType);
    QFETCH(bool, switchedOff);
    QFETCH(QString, libraryVariant);
    QFETCH(int, topCode);
    QFETCH(int, topPriority);
    QFETCH(QString, logLine);

    if (cameraType == AnalyticsConfig::UsbCamera &&
        !QDir(QStringLiteral("/dev")).entryList({"video*"}, QDir::System).isEmpty())
        QSKIP("This machine has a camera attached");

    ClientHarness h;
    QVERIFY(h.startServer());
    ClientHarness::writeConfig({}, {}, streamUrl);
    {
        KestrelonClientConfig config(Paths::configFile());
        config.load();
        config.analyticsConfig.cameraType = cameraType;
        config.analyticsConfig.usbCameraConfig = USBCameraConfig(3, 1920, 1080);
        config.analyticsSwitchedOff = switchedOff;
        config.save();
    }
    if (!libraryVariant.isEmpty())
        h.libraryDir = TestEnv::libDir() + QStringLiteral("/variants/") + libraryVariant;

    LogCapture log;
    h.startClient();
    QVERIFY2(h.registerDevice() > 0, qPrintable(h.describe()));
    QVERIFY2(h.waitForTop(topCode), qPrintable(h.describe()));
    QCOMPARE(h.statuses().top().priority, topPriority);
    if (!logLine.isEmpty())
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(topCode == LibraryNotLoaded ? 'E' : 'W', logLine), 5000);

    const USBCameraConfig usbCamera = h.client()->getConfig()->analyticsConfig.usbCameraConfig;
    if (switchedOff) {
        // Switching off resets the USB camera to the default mode for the next start.
        QCOMPARE(usbCamera, USBCameraConfig(0, 640, 480));
        QVERIFY(!h.hasStatus(AnalyticsStarting));
    } else {
        QCOMPARE(usbCamera, USBCameraConfig(3, 1920, 1080));
    }
    if (topCode == LibraryNotLoaded) {
        // The worker's error text reaches the description with the next publication.
        QTRY_VERIFY_WITH_TIMEOUT(!h.statuses().top().description.startsWith(QLatin1Char('\n')), 5000);
        const QString description = h.statuses().top().description;
        QVERIFY2(description.startsWith(QStringLiteral("Could not load library, some symbosl was not resolved.")),
                 qPrintable(description));
        QVERIFY2(description.endsWith(QStringLiteral("\nNext attempt after 5 minutes")), qPrintable(description));
    }
    if (cameraType == AnalyticsConfig::UsbCamera) {
        // Tried again after the pause, and again refused before the worker is asked.
        QTRY_VERIFY_WITH_TIMEOUT(log.count('W', logLine) >= 2, 10000);
        QVERIFY(!h.hasStatus(AnalyticsStarted));
    }
}

void TestClientAnalytics::lostCameraStopsThePreview()
{
    ClientHarness h;
    QVERIFY(h.startServer());
    ClientHarness::writeConfig({}, {}, ClientHarness::SimulatedScene + QStringLiteral("&lost=4000"));
    h.startClient();
    QSignalSpy previewStart(h.client(), &KestrelonClient::previewStart);
    QSignalSpy previewStop(h.client(), &KestrelonClient::previewStop);
    QVERIFY2(h.registerDevice() > 0, qPrintable(h.describe()));

    QVERIFY2(h.waitForTop(CameraOk), qPrintable(h.describe()));
    QCOMPARE(previewStart.count(), 1);
    QVERIFY(previewStop.isEmpty());

    QVERIFY2(h.waitForTop(CameraProblem), qPrintable(h.describe()));
    QCOMPARE(h.statuses().top().priority, 6);
    QVERIFY(h.hasStatus(AnalyticsStarted));
    QCOMPARE(previewStop.count(), 1);
}

void TestClientAnalytics::workerThreads()
{
    ClientHarness h;
    h.startClient();
    QStringList names;
    QList<QPointer<QThread>> threads;
    for (QThread *thread : h.client()->findChildren<QThread *>()) {
        QVERIFY(thread->isRunning());
        names << thread->objectName();
        threads << thread;
    }
    names.sort();
    QCOMPARE(names, (QStringList{"AnalyticsThread", "AutostartThread", "BroadcastIntegrationThread", "HttpServerThread",
                                 "MqttThread"}));
    QCOMPARE(QThread::currentThread()->objectName(), QStringLiteral("KestrelonClient"));

    // Shutdown stops every thread before the client is gone.
    h.stopClient();
    for (const QPointer<QThread> &thread : threads)
        QVERIFY(thread.isNull());
}

QTEST_GUILESS_MAIN(TestClientAnalytics)
#include "tst_clientanalytics.moc"
