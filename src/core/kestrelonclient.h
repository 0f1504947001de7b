#pragma once

#include "common/analyticsconfig.h"
#include "common/kestrelonclientconfig.h"
#include "common/kestrelonstatus.h"
#include "common/screenshotdetails.h"
#include "core/kestrelonclientbase.h"
#include "core/kestrelonclientsettings.h"
#include "modules/analytics/analyticsparameters.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QPointer>
#include <QQueue>
#include <QSharedPointer>
#include <QTimer>

class Analytics;
class AnalyticsDataProvider;
class AnalyticsLibrary;
class AudienceRecorder;
class AnswerAudit;
class AuditTrail;
class Autostart;
class BroadcastIntegration;
class ClientConfiguration;
class ClientPreview;
class ClientRegistration;
class ClientUi;
class CommandManager;
class Downloader;
class HTTPServer;
class KestrelonSM;
class MqttPublisher;
class QRemoteObjectHost;
class QTcpSocket;
class QThread;
class StatusDataProvider;
class USBCameraManager;
class WebSocketClient;

// The controller at the centre of the program: owns every module, carries out the work of each state of
// its state machine and drives the machine with its signals.
class KestrelonClient : public KestrelonClientBase
{
    Q_OBJECT
    Q_DISABLE_COPY(KestrelonClient)

public:
    static constexpr int RestartReasonUpdate = 0x10;
    static constexpr int RestartReasonThreadHung = 0x40;
    static constexpr int RestartReasonConnectionLock = 0x80;
    static constexpr int RestartCodeBits = 0x7;

    explicit KestrelonClient(QSharedPointer<AnalyticsLibrary> library, QObject *parent = nullptr,
                             const KestrelonClientSettings &settings = KestrelonClientSettings::fromEnvironment());
    ~KestrelonClient() override;

signals:
    void deviceDoesNotAuthorized(QString command);
    void newVersionNotAvailable();
    void startingError();
    void libraryInstalled();
    void libraryLoadingError();
    void libraryUnloadingError();
    void installingError();
    void unauthorized();
    void waitNextUpdateCheckTimeout();
    void statusChanged(KestrelonStatus::StatusList statuses);
    void configChanged(KestrelonClientConfig cfg);
    void deviceRemoved();
    void deviceUnlinked();
    void previewStart();
    void previewStop();
    void startAnalyticsRequest(AnalyticsParameters params);
    void restartAnalyticsRequest(AnalyticsConfig config);
    void stopAnalyticsRequest();
    void loadAnalyticsLibraryRequest(QString path);
    void unloadAnalyticsLibraryRequest();
    void analyticsImageBufRequest(bool blurFaces, bool blurPicture);
    void autostartResponse(bool isAutostart);
    void minimizeResponse(bool isMinimize);
    void rejectNewRegistartion();
    void changeAutostart(bool);

public slots:
    QSharedPointer<KestrelonClientConfig> getConfig() const { return m_config; }
    QSharedPointer<USBCameraManager> getCameraManager() const { return m_cameraManager; }
    KestrelonStatus::StatusList getStatusList() const { return m_statuses; }
    void loadTransportLibrary() override;
    void startAnalytics() override;
    void stopAnalytics() override;
    void waitForAnalyticsStart() override;
    void analyticsSwitchedOffEntered() override;
    void loadAnalyticsLibrary() override;
    void freeze();
    void unfreeze();
    void authorize(int analyticsId, int frozen, QString deviceName);
    void registrate(int analyticsId, QString analyticsKey, QString deviceName);
    void notifyRegistration() override;
    void notifyFreeze() override;
    void notifyUSBCameras();
    void authorizationRequest() override;
    void registrationRequest() override;
    void startUpdateCheck() override;
    void stopUpdateCheck() override;
    void requestAnalyticsVersion();
    void compareLibraryVersion(QString version, QString URL);
    void downloadAnalytics() override;
    void deviceHasBeenRemovedEntered() override;
    void deviceHasBeenUnlinkedEntered() override;
    void deviceDoesNotPaidEntered() override;
    void deviceDoesNotExistsEntered() override;
    void registerRemovedDevice() override;
    void registerUnlinkedDevice() override;
    void authError() override;
    void connect() override;
    void startWaitReconnectionTimer() override;
    void connectedEntered() override;
    void connectedExited() override;
    void imitateDelay() override;
    void loadConfig() override;
    void updateStatuses(QList<KestrelonStatus::Status> list);
    void notifyStatuses();
    void acceptRegistration();
    void rejectRegistartion();
    void cameraOkEntered() override;
    void cameraOkExited() override;
    void unfrozenEntered() override;
    void unfrozenExited() override;
    void restartApplication(int reason);
    void restartApplicationForUpdate() override;
    void receiveAnalyticsStateChanged(bool started);
    void receiveAnalyticsCameraState(bool ok);
    void receiveAnalyticsLibraryLoadError(QString text);
    void receiveAnalyticsPong();
    void generatePin();
    void paymentRequiredEntered();
    void notifyAnalyticsConfig();
    void notifyMinimize();
    void receiveAnalyticsConfig(AnalyticsConfig analyticsConfig);
    void receiveAnalyticsSwitchedOff();
    void receiveAnalyticsSwitchedOn();
    void receiveAutostart(bool isAutostart);
    void receiveMinimize(bool isMinimized);
    // Who may use the local API, from the form: stored, and applied to the server at once.
    void receiveLocalApi(QString address, QString origins);
    // The fleet publisher's settings, from the form: stored, and applied at once.
    void receiveMqtt(MqttConfig config);
    void reciveAcceptNewRegistartion();
    void reciveRejectNewRegistartion();
    void receiveRefresh();
    void imageRequest();
    void logRequest();
    void restartRequest();
    void notifyAvailableCamerasConfig();
    void receiveCameraConfig(QJsonObject params);
    void notifySentData();
    // The preview's "Show detections": the persons of the analytics' next answer go to the GUI.
    void notifyDetections();
    // The worker's picture goes to the waiting requests with its details.
    void receiveScreenshot(QString image, ScreenshotDetails details);

private slots:
    void error(QString e);
    void checkConnection();
    void checkChildrenThreads();
    void stop();
    void reconnectionStep();
    void changeAutostart_slot(bool isOn, bool success);

private:
    void buildRemoteSources();
    void buildConfig();
    void buildServerLink();
    void buildAnalytics();
    void buildHTTPServer();
    void buildBroadcastIntegration();
    void buildCameraManager();
    void buildAutostart();
    void buildDownloader();
    // When a version that failed before may be tried again; invalid when nothing holds it back.
    QDateTime retryTime(const QString &version) const;
    void buildAudit();
    void buildAudience();
    void buildMqtt();
    // Hands the stored publisher settings, with the device's id and name, to the publisher.
    void applyMqtt();
    QThread *startWorkerThread(const QString &name, QObject *worker);
    void stopWorkerThread(QThread *thread, const char *name);
    void restartIfConnectionLock();
    void resetCamera();
    void saveConfig();
    bool statusListContains(int code) const;
    // Server commands: one place where every answer and refusal goes out.
    void connectServerCommands();
    void answerError(const QString &message);
    QString logReport() const;
    // The "Cams" and "Current" answer to a settings request; empty when there is no camera at all.
    QJsonObject cameraSettings();

    KestrelonClientSettings m_settings;
    QSharedPointer<AnalyticsLibrary> m_library;
    // The user interface's only way in; the sources go before the host.
    QSharedPointer<QRemoteObjectHost> m_remoteHost;
    QSharedPointer<ClientUi> m_clientUi;
    QSharedPointer<ClientConfiguration> m_clientConfiguration;
    QSharedPointer<ClientRegistration> m_clientRegistration;
    QSharedPointer<ClientPreview> m_clientPreview;
    QSharedPointer<KestrelonClientConfig> m_config;
    QSharedPointer<WebSocketClient> m_transport;
    QSharedPointer<CommandManager> m_commandManager;
    QSharedPointer<USBCameraManager> m_cameraManager;
    QSharedPointer<Downloader> m_downloader;
    QSharedPointer<Analytics> m_analytics;
    QSharedPointer<HTTPServer> m_httpServer;
    QSharedPointer<BroadcastIntegration> m_broadcast;
    QSharedPointer<AnalyticsDataProvider> m_analyticsProvider;
    QSharedPointer<StatusDataProvider> m_statusProvider;
    QSharedPointer<AuditTrail> m_auditTrail;
    QSharedPointer<AudienceRecorder> m_audience;
    QSharedPointer<MqttPublisher> m_mqtt;
    QSharedPointer<AnswerAudit> m_answerAudit;
    // The GUI asked for detections and has not had the answer yet.
    bool m_detectionsAsked = false;
    QSharedPointer<Autostart> m_autostart;
    QSharedPointer<KestrelonSM> m_stateMachine;
    QThread *m_analyticsThread = nullptr;
    QThread *m_httpServerThread = nullptr;
    QThread *m_broadcastThread = nullptr;
    QThread *m_autostartThread = nullptr;
    QThread *m_mqttThread = nullptr;

    KestrelonStatus::StatusList m_statuses;
    QTimer m_reconnectionTimer;
    QTimer m_updateCheckTimer;
    QTimer m_statusTimer;
    // Single-shot timers, one per pending delay, so a state left and entered again never sees an old one.
    QTimer m_delayTimer;
    QTimer m_livenessTimer;
    QTimer m_reauthorizationTimer;
    QTimer m_analyticsStartTimer;
    QTimer m_watchdogTimer;
    QTimer m_updateRestartTimer;
    QElapsedTimer m_pongClock;
    // Since the connected state was last left; invalid until then.
    QElapsedTimer m_sinceDisconnect;

    // The connection-lock probe under way, if any.
    QPointer<QTcpSocket> m_lockProbe;
    bool m_updatedOnStart = false;
    // A failed download waits for the next timed check instead of asking again at once.
    bool m_downloadFailed = false;
    QString m_libraryDownloadUrl;
    QString m_offeredVersion;
    // A refused version is announced again every check; it is said once.
    QString m_refusalReported;
    // Runs while a freshly installed library has not logged in yet.
    QTimer m_trialLoginTimer;
    // The failed attempt whose pause was last logged ("version/count"), so each pause is logged once.
    QString m_retryReported;
    bool m_probeSent = false;
    bool m_frozen = false;
    bool m_cameraResetPending = false;
    QString m_libraryLoadError;
    // The worker answers start, restart and stop requests alike with started(bool), in the order asked:
    // one entry per unanswered request, true for a stop, oldest first.
    QQueue<bool> m_pendingStateReplies;
};
