/*
 * Drives the client's remote-object sources end to end, one fresh client per test. init gives the
 * harness a port from freePort and a ten-minute reconnection interval, and cleanup tears it all
 * down. Each test first calls startClient, which writes the key and PIN, starts the client,
 * connects a node to the private URL and waits until the UI source answers and the client reports
 * NoConnection. Only then may a test overwrite statuses with setStatuses and call replica methods,
 * checking the answers with signal spies or the client's stored configuration.
 */
#include "clientharness.h"
#include "common/paths.h"
#include "core/kestrelonclient.h"
#include "rep_clientconfigurationform_replica.h"
#include "rep_clientpreview_replica.h"
#include "rep_clientregistrationform_replica.h"
#include "rep_clientui_replica.h"
#include "testenv.h"

#include <QFileInfo>
#include <QRemoteObjectNode>
#include <QSignalSpy>
#include <QTest>

#include <sys/stat.h>

using KestrelonStatus::makeStatus;
using KestrelonStatus::StatusList;

// The client's four sources, reached the way the GUI reaches them: through a node on the private address
// and replicas generated from the same definitions.
class TestClientSources : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void socketIsInPrivateFolder();
    void notifyAuthorizationEmitsFirstVerdict_data();
    void notifyAuthorizationEmitsFirstVerdict();
    void notifyRegistrationNeedsPinAndKey_data();
    void notifyRegistrationNeedsPinAndKey();
    void notifyPreviewFollowsCamera();
    void requestsReachTheClient();

private:
    void startClient(const QString &key, const QString &pin);
    // Replaces the client's statuses; a reconnection cycle far in the future keeps the machine from doing so.
    void setStatuses(const QList<int> &codes);

    QSharedPointer<ClientHarness> m_harness;
    QSharedPointer<QRemoteObjectNode> m_node;
    QSharedPointer<ClientUiReplica> m_ui;
};

void TestClientSources::init()
{
    // A new harness per test, so no statuses or config carry over between test functions or data
    // rows.
    m_harness.reset(new ClientHarness);
    m_harness->settings.serverPort = TestEnv::freePort();
    // Ten minutes is far beyond any wait in these tests, so the machine never leaves
    // waitReconnection and never replaces the statuses a test sets.
    m_harness->settings.reconnectionIntervalMs = 600000;
}

void TestClientSources::cleanup()
{
    // Released in reverse order of creation: the replica acquired from the node goes first, then
    // the node, then the harness whose client the node is connected to.
    m_ui.reset();
    m_node.reset();
    m_harness.reset();
}

void TestClientSources::startClient(const QString &key, const QString &pin)
{
    ClientHarness::writeConfig(key, pin);
    m_harness->startClient();
    m_node = QSharedPointer<QRemoteObjectNode>::create();
    QVERIFY(m_node->connectToNode(QUrl(Paths::remoteObjectsUrl())));
    // acquire hands the new replica to the caller; m_ui owns it until cleanup.
    m_ui.reset(m_node->acquire<ClientUiReplica>());
    QVERIFY(m_ui->waitForSource(5000));
    // The refused connection ends in waitReconnection, where the machine stays (long interval); statuses a
    // test sets earlier would be replaced by the next state's entry.
    QVERIFY(m_harness->waitForStatus(KestrelonStatus::NoConnection, 10000));
}

// Each code becomes one status, in the order given. The verdict rows below depend on which codes
// are present; setStatuses does not sort them.
void TestClientSources::setStatuses(const QList<int> &codes)
{
    QList<KestrelonStatus::Status> list;
    for (int code : codes)
        list.append(makeStatus(code, 1));
    m_harness->client()->updateStatuses(list);
}

void TestClientSources::socketIsInPrivateFolder()
{
    startClient({}, {});
    const QString url = Paths::remoteObjectsUrl();
    QVERIFY(url.startsWith(QStringLiteral("local:/")));
    QVERIFY(url.endsWith(QStringLiteral("/replica")));
    // For a URL such as "local:/tmp/k/replica", mid(6) drops "local:" and leaves "/tmp/k/replica";
    // path() then gives the folder "/tmp/k".
    const QFileInfo folder(QFileInfo(url.mid(6)).path());
    struct stat info = {};
    QCOMPARE(::stat(QFile::encodeName(folder.filePath()).constData(), &info), 0);
    // Only the permission bits are compared: 0700 means owner-only access, so a folder created as
    // 0755 fails here.
    QCOMPARE(info.st_mode & 0777, 0700U);
}

void TestClientSources::notifyAuthorizationEmitsFirstVerdict_data()
{
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<QByteArray>("signal");
    using namespace KestrelonStatus;
    // The expected signal follows a priority among codes, not list position: here DeviceRemoved is
    // listed second yet wins over DeviceUnlinked.
    QTest::newRow("removed wins over unlinked")
        << QList<int>{DeviceUnlinked, DeviceRemoved} << QByteArray("deviceRemoved");
    QTest::newRow("unlinked") << QList<int>{DeviceUnlinked, SessionOk} << QByteArray("deviceUnlinked");
    QTest::newRow("does not exist") << QList<int>{DeviceNotExists, DeviceNotPaid} << QByteArray("deviceDoesNotExists");
    QTest::newRow("not paid") << QList<int>{DeviceNotPaid} << QByteArray("deviceDoesNotPaid");
    QTest::newRow("session ok") << QList<int>{ConnectionOk, SessionOk} << QByteArray("authorized");
    // An empty name matches no spy key, so this row expects every verdict spy to stay at zero.
    QTest::newRow("no verdict") << QList<int>{Connecting} << QByteArray();
}

void TestClientSources::notifyAuthorizationEmitsFirstVerdict()
{
    QFETCH(QList<int>, codes);
    QFETCH(QByteArray, signal);
    startClient(QStringLiteral("key"), QStringLiteral("ABC123"));
    setStatuses(codes);

    // The keys are the same names as the data column, so the loop below can compare each key with
    // the expected signal.
    QMap<QByteArray, QSharedPointer<QSignalSpy>> spies;
    spies[QByteArrayLiteral("deviceRemoved")].reset(new QSignalSpy(m_ui.data(), &ClientUiReplica::deviceRemoved));
    spies[QByteArrayLiteral("deviceUnlinked")].reset(new QSignalSpy(m_ui.data(), &ClientUiReplica::deviceUnlinked));
    spies[QByteArrayLiteral("deviceDoesNotExists")].reset(
        new QSignalSpy(m_ui.data(), &ClientUiReplica::deviceDoesNotExists));
    spies[QByteArrayLiteral("deviceDoesNotPaid")].reset(
        new QSignalSpy(m_ui.data(), &ClientUiReplica::deviceDoesNotPaid));
    spies[QByteArrayLiteral("authorized")].reset(new QSignalSpy(m_ui.data(), &ClientUiReplica::authorized));
    // With both key and PIN written, notifyRegistration answers with registered, so this spy marks
    // when the earlier answers have arrived.
    QSignalSpy marker(m_ui.data(), &ClientUiReplica::registered);

    m_ui->notifyAuthorization();
    // Answered in order on the same link: once the registration answer is here, any verdict is too.
    m_ui->notifyRegistration();
    QVERIFY(marker.wait(5000));
    // Each spy must count exactly one for the named signal and zero for all others, which also
    // catches a second verdict emitted alongside the right one.
    for (auto it = spies.cbegin(); it != spies.cend(); ++it)
        QVERIFY2(it.value()->count() == (it.key() == signal ? 1 : 0), it.key().constData());
}

void TestClientSources::notifyRegistrationNeedsPinAndKey_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("pin");
    QTest::addColumn<bool>("registered");
    // Registration counts only when both values are set; an empty key or an empty PIN yields
    // unregistered.
    QTest::newRow("pin without key") << QString() << QStringLiteral("ABC123") << false;
    QTest::newRow("key without pin") << QStringLiteral("key") << QString() << false;
    QTest::newRow("pin and key") << QStringLiteral("key") << QStringLiteral("ABC123") << true;
}

void TestClientSources::notifyRegistrationNeedsPinAndKey()
{
    QFETCH(QString, key);
    QFETCH(QString, pin);
    QFETCH(bool, registered);
    startClient(key, pin);
    QSignalSpy registeredSpy(m_ui.data(), &ClientUiReplica::registered);
    QSignalSpy unregisteredSpy(m_ui.data(), &ClientUiReplica::unregistered);
    m_ui->notifyRegistration();
    // Waits for exactly one answer of either kind before checking which one it was.
    QTRY_COMPARE_WITH_TIMEOUT(registeredSpy.count() + unregisteredSpy.count(), 1, 5000);
    QCOMPARE(registeredSpy.count(), registered ? 1 : 0);
}

void TestClientSources::notifyPreviewFollowsCamera()
{
    startClient(QStringLiteral("key"), QStringLiteral("ABC123"));
    QScopedPointer<ClientPreviewReplica> preview(m_node->acquire<ClientPreviewReplica>());
    QVERIFY(preview->waitForSource(5000));
    QSignalSpy started(preview.data(), &ClientPreviewReplica::startPreview);
    QSignalSpy stopped(preview.data(), &ClientPreviewReplica::stopPreview);

    // A camera problem alone leads to stopPreview; analytics running with the camera OK then leads
    // to startPreview.
    setStatuses({KestrelonStatus::CameraProblem});
    preview->notifyPreview();
    QVERIFY(stopped.wait(5000));
    setStatuses({KestrelonStatus::AnalyticsStarted, KestrelonStatus::CameraOk});
    preview->notifyPreview();
    QVERIFY(started.wait(5000));
    // Still one: the second notifyPreview emitted only the start, not another stop.
    QCOMPARE(stopped.count(), 1);

    // "Show detections" is answered from the worker's persons: none while no analytics runs.
    QSignalSpy detections(preview.data(), &ClientPreviewReplica::detectionsResponse);
    preview->notifyDetections();
    QVERIFY(detections.wait(5000));
    // The persons list is the second argument of detectionsResponse.
    QVERIFY(detections.last().at(1).value<QVector<PersonInfo>>().isEmpty());
}

void TestClientSources::requestsReachTheClient()
{
    startClient(QStringLiteral("key"), QStringLiteral("ABC123"));
    QScopedPointer<ClientConfigurationFormReplica> configuration(m_node->acquire<ClientConfigurationFormReplica>());
    QScopedPointer<ClientRegistrationFormReplica> registration(m_node->acquire<ClientRegistrationFormReplica>());
    QVERIFY(configuration->waitForSource(5000));
    QVERIFY(registration->waitForSource(5000));
    // The client's own config object, so the stored values can be checked directly after each
    // request.
    const QSharedPointer<KestrelonClientConfig> config = m_harness->client()->getConfig();

    // The PIN reaches the registration form with the settings record.
    QSignalSpy registrationConfig(registration.data(), &ClientRegistrationFormReplica::configChanged);
    registration->notifyConfig();
    QVERIFY(registrationConfig.wait(5000));
    QCOMPARE(registrationConfig.last().first().value<KestrelonClientConfig>().PIN, QStringLiteral("ABC123"));

    // The minimise setting is stored and echoed.
    QSignalSpy minimizeAnswers(m_ui.data(), &ClientUiReplica::minimizeResponse);
    m_ui->minimize(true);
    QVERIFY(minimizeAnswers.wait(5000));
    QCOMPARE(minimizeAnswers.last().first().toBool(), true);
    QVERIFY(config->minimize);

    // Switching the analytics off is stored and published to both forms.
    QSignalSpy configurationConfig(configuration.data(), &ClientConfigurationFormReplica::configChanged);
    configuration->analyticsSwitchedOff();
    QVERIFY(configurationConfig.wait(5000));
    QVERIFY(configurationConfig.last().first().value<KestrelonClientConfig>().analyticsSwitchedOff);
    QVERIFY(config->analyticsSwitchedOff);
    configuration->analyticsSwitchedOn();
    // No signal is spied for switching on, so the stored flag is polled until it clears.
    QTRY_VERIFY_WITH_TIMEOUT(!config->analyticsSwitchedOff, 5000);

    // An IP camera needs no camera check: it is stored and answered with the stored configuration.
    AnalyticsConfig ipCamera = config->analyticsConfig;
    ipCamera.cameraType = AnalyticsConfig::IpCamera;
    ipCamera.streamUrl = QStringLiteral("sim://persons=1&seed=3");
    QSignalSpy analyticsAnswers(configuration.data(), &ClientConfigurationFormReplica::analyticsConfigResponse);
    configuration->analyticsConfig(ipCamera);
    QVERIFY(analyticsAnswers.wait(5000));
    QCOMPARE(analyticsAnswers.last().first().value<AnalyticsConfig>().streamUrl, ipCamera.streamUrl);
    QCOMPARE(config->analyticsConfig.streamUrl, ipCamera.streamUrl);

    // A USB camera mode that no camera offers leaves the stored configuration as it was.
    AnalyticsConfig missingCamera = ipCamera;
    missingCamera.cameraType = AnalyticsConfig::UsbCamera;
    missingCamera.usbCameraConfig.cameraId = 4242;
    configuration->analyticsConfig(missingCamera);
    // An answer still comes for the refused mode, so waiting on it is enough before checking that
    // the stored type is unchanged.
    QVERIFY(analyticsAnswers.wait(5000));
    QCOMPARE(config->analyticsConfig.cameraType, qint32(AnalyticsConfig::IpCamera));

    // The user's yes to a new registration reaches the machine.
    QSignalSpy accepted(m_harness->client(), &KestrelonClientBase::acceptNewRegistartion);
    m_ui->acceptNewRegistration();
    QVERIFY(accepted.wait(5000));
}

QTEST_GUILESS_MAIN(TestClientSources)
#include "tst_clientsources.moc"
