#pragma once

#include "common/constants.h"
#include "modules/mqtt/mqttpublisher.h"

#include <QString>
#include <QStringList>

// Where the client finds its server and how long it waits for things. The defaults are the product's;
// tests pass shorter intervals, and deployments may point the client at another server.
struct KestrelonClientSettings
{
    static constexpr int ReconnectionIntervalMs = 30000;
    static constexpr int ReconnectionDelayMs = 1000;
    static constexpr int ConnectionLockAfterMs = 300000;
    static constexpr int ConnectionLockProbeTimeoutMs = 5000;
    static constexpr int LivenessPeriodMs = 20000;
    static constexpr int ReauthorizationDelayMs = 60000;
    static constexpr int StatusIntervalMs = 5000;
    static constexpr int ThreadWatchdogMs = 65000;
    static constexpr int PongIntervalMs = ThreadWatchdogMs / 3;
    static constexpr int ThreadStopWaitMs = 65000;
    static constexpr int RestartWaitMs = 10000;
    static constexpr int UpdateRestartDelayMs = 10000;
    static constexpr int AnalyticsStartRetryMs = 5000;
    static constexpr int UpdateCheckIntervalMs = 300000;
    static constexpr int CameraPollIntervalMs = 3000;
    static constexpr int CameraCheckIntervalMs = 3000;
    static constexpr int BroadcastIntervalMs = 500;
    static constexpr int DownloadTimeoutMs = 10000;
    // After a failed download or installation of a version, the pause before it is tried again: doubled with
    // every failure of the same version, up to the cap.
    static constexpr qint64 UpdateRetryBaseMs = 10 * 60 * 1000;
    static constexpr qint64 UpdateRetryMaxMs = 6 * 60 * 60 * 1000;
    // A freshly installed library that has not logged in by then is given up: the program restarts, and the
    // start puts the previous library back.
    static constexpr int TrialLoginTimeoutMs = 15 * 60 * 1000;
    // No library archive comes near this; a larger one is refused like a damaged one.
    static constexpr qint64 DownloadMaxBytes = qint64(1) << 30;
    static constexpr bool AnalyticsOption7 = true;
    static constexpr int AnalyticsOption11 = 14;

    // The compiled-in server, replaced by the environment variable KESTRELON_SERVER ("host:port" or "host")
    // when it is set; and the program's own command line.
    static KestrelonClientSettings fromEnvironment();

    // "ws://host:port", what the transport connects to.
    QString serverUrl() const;

    QString serverHost = Constants::serverHost;
    int serverPort = Constants::serverPort;
    quint16 lockProbePort = Constants::connectionLockProbePort;
    quint16 httpPort = Constants::httpApiPort;
    QStringList arguments;

    int reconnectionIntervalMs = ReconnectionIntervalMs;
    int reconnectionDelayMs = ReconnectionDelayMs;
    int connectionLockAfterMs = ConnectionLockAfterMs;
    int connectionLockProbeTimeoutMs = ConnectionLockProbeTimeoutMs;
    int livenessPeriodMs = LivenessPeriodMs;
    int reauthorizationDelayMs = ReauthorizationDelayMs;
    int statusIntervalMs = StatusIntervalMs;
    int threadWatchdogMs = ThreadWatchdogMs;
    int pongIntervalMs = PongIntervalMs;
    int threadStopWaitMs = ThreadStopWaitMs;
    int restartWaitMs = RestartWaitMs;
    int updateRestartDelayMs = UpdateRestartDelayMs;
    int analyticsStartRetryMs = AnalyticsStartRetryMs;
    int updateCheckIntervalMs = UpdateCheckIntervalMs;
    int cameraPollIntervalMs = CameraPollIntervalMs;
    int cameraCheckIntervalMs = CameraCheckIntervalMs;
    int broadcastIntervalMs = BroadcastIntervalMs;
    int downloadTimeoutMs = DownloadTimeoutMs;
    qint64 updateRetryBaseMs = UpdateRetryBaseMs;
    qint64 updateRetryMaxMs = UpdateRetryMaxMs;
    int trialLoginTimeoutMs = TrialLoginTimeoutMs;
    qint64 downloadMaxBytes = DownloadMaxBytes;
    MqttPublisherSettings mqtt;
};
