/*
 * Runs a real client controller against a development server inside the test process. startServer
 * records the ports the server chose so restartServer can bring it back on them; startClient
 * points the client at those ports and mirrors every statusChanged list into m_statuses. The wait
 * helpers and describe read only that mirrored list while QTest::qWaitFor turns the event loop, so
 * they see a status only after the client has emitted it.
 */
#include "clientharness.h"

#include "common/kestrelonclientconfig.h"
#include "common/metatypes.h"
#include "common/paths.h"
#include "core/kestrelonclient.h"
#include "modules/analytics/analyticslibrary.h"
#include "platform/platform.h"
#include "testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QTest>
#include <QTimer>

ClientHarness::ClientHarness()
{
    registerCommonMetaTypes();
    libraryDir = TestEnv::libDir();
    // The data, temporary and library directories are created before any client exists; mkpath
    // leaves existing ones as they are.
    for (const QString &dir : {Paths::dataDir(), Paths::tempDir(), Paths::libraryDir()})
        QDir().mkpath(dir);
    // The client's HTTP port is whatever port is free at this moment rather than a fixed number.
    settings.httpPort = TestEnv::freePort();
}

ClientHarness::~ClientHarness()
{
    stopClient();
    server.stop();
}

KestrelonClientSettings ClientHarness::shortSettings()
{
    KestrelonClientSettings s;
    s.serverHost = QStringLiteral("127.0.0.1");
    s.reconnectionIntervalMs = 2000;
    s.reconnectionDelayMs = 200;
    s.reauthorizationDelayMs = 1000;
    s.statusIntervalMs = 500;
    s.threadStopWaitMs = 10000;
    s.restartWaitMs = 1000;
    s.updateRestartDelayMs = 500;
    s.analyticsStartRetryMs = 500;
    s.cameraPollIntervalMs = 1000;
    s.cameraCheckIntervalMs = 300;
    s.broadcastIntervalMs = 200;
    return s;
}

bool ClientHarness::startServer(const QStringList &extraArguments)
{
    if (!server.start(extraArguments))
        return false;
    // The server was started with port 0, so the ports it reported are recorded as explicit
    // options after the test's own arguments. For example, a server that reported ws=41234 is
    // restarted with --ws-port 41234, and a client configured for it can reach it again.
    m_serverPorts = extraArguments + QStringList{QStringLiteral("--ws-port"),    QString::number(server.wsPort()),
                                                 QStringLiteral("--http-port"),  QString::number(server.httpPort()),
                                                 QStringLiteral("--probe-port"), QString::number(server.probePort())};
    return true;
}

bool ClientHarness::restartServer()
{
    server.stop();
    // If startServer never succeeded, m_serverPorts is empty and the restart gets fresh ports.
    return server.start(m_serverPorts);
}

void ClientHarness::writeConfig(const QString &key, const QString &pin, const QString &streamUrl)
{
    KestrelonClientConfig config(Paths::configFile());
    // Loading first keeps every stored field that is not set below.
    config.load();
    config.analyticsConfig.cameraType = AnalyticsConfig::IpCamera;
    config.analyticsConfig.streamUrl = streamUrl;
    config.analyticsKey = key;
    config.PIN = pin;
    config.save();
}

void ClientHarness::startClient()
{
    stopClient();
    // Only the default ports are redirected. A test that set serverPort to another value keeps it,
    // and with no server started (wsPort 0) the default stays as well. The lock probe port follows
    // the same rule.
    if (settings.serverPort == Constants::serverPort && server.wsPort() != 0)
        settings.serverPort = server.wsPort();
    if (settings.lockProbePort == Constants::connectionLockProbePort && server.probePort() != 0)
        settings.lockProbePort = server.probePort();
    // Each call builds a new library and client, since stopClient has already released the
    // previous pair.
    m_library = QSharedPointer<AnalyticsLibrary>::create(libraryDir, Platform::libraryFileName(), QString());
    m_client = QSharedPointer<KestrelonClient>::create(m_library, nullptr, settings);
    // The client itself is the connection context, so the lambda is disconnected when the client
    // is destroyed; m_statuses always holds the latest list emitted.
    QObject::connect(m_client.data(), &KestrelonClient::statusChanged, m_client.data(),
                     [this](const KestrelonStatus::StatusList &statuses) { m_statuses = statuses; });
}

void ClientHarness::stopClient()
{
    m_client.reset();
    m_library.reset();
    m_statuses = KestrelonStatus::StatusList();
}

qint64 ClientHarness::registerDevice(int timeoutMs)
{
    QString pin;
    const bool asked = QTest::qWaitFor(
        [&] {
            pin = m_client->getConfig()->PIN;
            // The PIN is approved only once the client has stored one and also reports
            // ConnectionOk.
            return !pin.isEmpty() && hasStatus(KestrelonStatus::ConnectionOk);
        },
        timeoutMs);
    if (!asked)
        return 0;
    const qint64 id = server.approvePin(pin);
    if (!waitForStatus(KestrelonStatus::SessionOk, timeoutMs))
        return 0;
    // When approvePin returns 0, the id falls back to the one the client stored in its
    // configuration after logging in.
    return id != 0 ? id : m_client->getConfig()->analyticsId;
}

bool ClientHarness::hasStatus(int code) const
{
    for (const KestrelonStatus::Status &status : m_statuses.list) {
        if (status.code == code)
            return true;
    }
    return false;
}

bool ClientHarness::waitForTop(int code, int timeoutMs)
{
    // top() is called only after the emptiness check.
    return QTest::qWaitFor([&] { return !m_statuses.list.isEmpty() && m_statuses.top().code == code; }, timeoutMs);
}

bool ClientHarness::waitForStatus(int code, int timeoutMs)
{
    return QTest::qWaitFor([&] { return hasStatus(code); }, timeoutMs);
}

QString ClientHarness::describe() const
{
    QStringList parts;
    for (const KestrelonStatus::Status &status : m_statuses.list)
        parts << QStringLiteral("%1(%2,p%3)").arg(status.text).arg(status.code).arg(status.priority);
    return QStringLiteral("statuses: [") + parts.join(QStringLiteral(", ")) + QLatin1Char(']');
}

int ClientHarness::runUntilExit(int timeoutMs)
{
    QTimer guard;
    guard.setSingleShot(true);
    // If the client has not ended the loop when the single-shot guard fires, the loop exits with
    // -1. For example, runUntilExit(5000) with a client that exits with 0 after one second returns
    // 0. The guard is local, so it stops when the function returns.
    QObject::connect(&guard, &QTimer::timeout, &guard, [] { QCoreApplication::exit(-1); });
    guard.start(timeoutMs);
    return QCoreApplication::exec();
}
