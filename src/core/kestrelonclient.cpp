/*
 * Builds the client's modules in a fixed order and wires their signals to this object and to the
 * remote user-interface sources. stop() tears them down again, and the destructor calls it after
 * saving the config. The HTTP server, broadcast integration, autostart and analytics worker run on
 * QThreads made by startWorkerThread. They are held by shared pointers whose deleter is
 * deleteLater, so stop() drops every reference before it quits the threads. A single-shot watchdog
 * compares the time since the worker's last pong with a limit and exits with a restart code once
 * that limit is passed.
 */
#include "core/kestrelonclient.h"

#include "common/constants.h"
#include "common/logger.h"
#include "common/paths.h"
#include "core/kestrelonsm.h"
#include "core/remote/clientconfiguration.h"
#include "core/remote/clientpreview.h"
#include "core/remote/clientregistration.h"
#include "core/remote/clientui.h"
#include "modules/analytics/analyticslibrary.h"
#include "modules/analyticsworker/analytics.h"
#include "modules/audience/audiencerecorder.h"
#include "modules/audit/audittrail.h"
#include "modules/autostart/autostart.h"
#include "modules/broadcast/broadcastintegration.h"
#include "modules/cameramanager/usbcameramanager.h"
#include "modules/commandmanager/commandmanager.h"
#include "modules/httpserver/analyticsdataprovider.h"
#include "modules/httpserver/httpserver.h"
#include "modules/httpserver/statusdataprovider.h"
#include "modules/metrics/metrics.h"
#include "modules/websocket/analyticstransport.h"

#include <QCoreApplication>
#include <QThread>

KestrelonClient::KestrelonClient(QSharedPointer<AnalyticsLibrary> library, QObject *parent,
                                 const KestrelonClientSettings &settings)
    : KestrelonClientBase(parent), m_settings(settings), m_library(std::move(library))
{
    LOG_TRACE();
    m_updatedOnStart = m_settings.arguments.contains(Constants::flagUpdate);
    AnalyticsParameters::registerMetaType();

    // Remote sources come first, because handlers wired below emit through m_clientUi,
    // m_clientRegistration, m_clientConfiguration and m_clientPreview; the config comes next,
    // since the status provider, HTTP server and autostart read it.
    buildRemoteSources();
    buildConfig();
    buildServerLink();

    QThread::currentThread()->setObjectName(QStringLiteral("KestrelonClientThread"));

    buildAnalytics();
    // The provider holds the worker; the worker lives on its own thread, so camera health answers
    // reach the provider queued, on this thread.
    m_analyticsProvider = QSharedPointer<AnalyticsDataProvider>::create(m_analytics);
    QObject::connect(m_analytics.data(), &Analytics::cameraHealthResponse, m_analyticsProvider.data(),
                     &AnalyticsDataProvider::receiveCameraHealth, Qt::QueuedConnection);
    // Published as the shared instance; stop() clears it again before the worker is released.
    AnalyticsDataProvider::setInstance(m_analyticsProvider);
    // Any answer serves the preview, also one an HTTP caller asked for.
    QObject::connect(m_analyticsProvider.data(), &AnalyticsDataProvider::responsePersons, this,
                     [this](const std::vector<PersonInfo> &persons, QSize cameraSize) {
                         // Only the first answer after a request reaches the preview; the flag is
                         // cleared here, so later answers are dropped until it is set again.
                         if (!m_detectionsAsked)
                             return;
                         m_detectionsAsked = false;
                         emit m_clientPreview->detectionsResponse(cameraSize,
                                                                  QVector<PersonInfo>(persons.begin(), persons.end()));
                     });
    m_statusProvider = QSharedPointer<StatusDataProvider>::create(m_config);
    StatusDataProvider::setInstance(m_statusProvider);
    buildAudit();
    buildHTTPServer();
    buildAudience();
    buildMqtt();
    buildBroadcastIntegration();

    buildCameraManager();

    buildDownloader();

    // Single-shot and started again by checkChildrenThreads after each passing check, so the check
    // repeats until a hang triggers a restart.
    m_watchdogTimer.setSingleShot(true);
    QObject::connect(&m_watchdogTimer, &QTimer::timeout, this, &KestrelonClient::checkChildrenThreads);
    m_watchdogTimer.start(m_settings.threadWatchdogMs);

    m_stateMachine = QSharedPointer<KestrelonSM>::create(this);
    QObject::connect(m_stateMachine.data(), &KestrelonSM::stateChanged, this, &KestrelonClient::updateStatuses);
    QObject::connect(m_stateMachine.data(), &KestrelonSM::stateChanged, this, [this] {
        const KestrelonSM::Summary states = m_stateMachine->summary();
        Metrics::setStates(states.connection, states.session, states.analyticsRunning, states.cameraOk);
    });

    if (m_settings.arguments.contains(Constants::flagFullScreen)) {
        m_config->minimize = false;
        saveConfig();
    }

    QObject::connect(&m_statusTimer, &QTimer::timeout, this, &KestrelonClient::notifyStatuses);
    m_statusTimer.start(m_settings.statusIntervalMs);

    QThread::currentThread()->setObjectName(QStringLiteral("KestrelonClient"));

    QObject::connect(&m_reconnectionTimer, &QTimer::timeout, this, &KestrelonClient::reconnectionStep);
    QObject::connect(&m_updateCheckTimer, &QTimer::timeout, this, &KestrelonClient::startUpdateCheck);

    // Connects a timer's timeout straight to a base-class signal, so expiry is announced as that
    // signal rather than handled here.
    const auto singleShot = [this](QTimer &timer, void (KestrelonClientBase::*signal)()) {
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, this, signal);
    };
    singleShot(m_delayTimer, &KestrelonClientBase::delayFinished);
    singleShot(m_reauthorizationTimer, &KestrelonClientBase::reauthorizationTimeout);
    singleShot(m_analyticsStartTimer, &KestrelonClientBase::analyticsStartTimeout);
    m_livenessTimer.setSingleShot(true);
    QObject::connect(&m_livenessTimer, &QTimer::timeout, this, &KestrelonClient::checkConnection);
    m_updateRestartTimer.setSingleShot(true);
    QObject::connect(&m_updateRestartTimer, &QTimer::timeout, this,
                     [this] { restartApplication(RestartReasonUpdate); });

    buildAutostart();
}

KestrelonClient::~KestrelonClient()
{
    // The config is written before stop() releases the modules and stops their threads.
    m_config->save();
    stop();
    LOG_INFO("Kestrelon client destroyed");
}

void KestrelonClient::buildConfig()
{
    m_config = QSharedPointer<KestrelonClientConfig>::create(Paths::configFile());
    m_config->load();
    // Without a library the config keeps its stored version and the metrics get an empty one.
    if (m_library)
        m_config->analyticsVersion = m_library->version();
    Metrics::setLibraryVersion(m_library ? m_library->version() : QString());
    // The disk's syncs would hold up the first window; whatever loads the file meanwhile reads what is written.
    emit m_config->changed();
    m_config->saveInBackground();

    QObject::connect(m_config.data(), &KestrelonClientConfig::loaded, this, &KestrelonClient::configLoaded);
    // Connected after the emit above, so that first change reaches neither remote source; each
    // later change goes to both.
    QObject::connect(m_config.data(), &KestrelonClientConfig::changed, this, [this] {
        emit m_clientRegistration->configChanged(*m_config);
        emit m_clientConfiguration->configChanged(*m_config);
    });
}

void KestrelonClient::buildServerLink()
{
    m_transport = QSharedPointer<AnalyticsTransport>::create(m_library);
    QObject::connect(m_transport.data(), &WebSocketClient::connected, this, &KestrelonClient::connected);
    QObject::connect(m_transport.data(), &WebSocketClient::disconnected, this, &KestrelonClient::disconnected);

    // The command manager talks over the same transport; its registration, authorization and
    // freeze results call the matching slots here.
    m_commandManager = QSharedPointer<CommandManager>::create(m_transport);
    CommandManager *manager = m_commandManager.data();
    QObject::connect(manager, &CommandManager::successfulRegistered, this, &KestrelonClient::registrate);
    QObject::connect(manager, &CommandManager::successfulAuthorized, this, &KestrelonClient::authorize);
    QObject::connect(manager, &CommandManager::freezeRequest, this, &KestrelonClient::freeze);
    QObject::connect(manager, &CommandManager::unfreezeRequest, this, &KestrelonClient::unfreeze);
    connectServerCommands();
    // The version answer is compared and acted on with library updates.
    QObject::connect(manager, &CommandManager::deviceDoesNotExists, this, [this] {
        emit deviceDoesNotExists();
        emit m_clientUi->deviceDoesNotExists();
    });
    QObject::connect(manager, &CommandManager::deviceDoesNotPaid, this, [this] {
        emit deviceDoesNotPaid();
        emit m_clientUi->deviceDoesNotPaid();
    });
    QObject::connect(manager, &CommandManager::deviceHasBeenRemoved, this, [this] {
        emit deviceHasBeenRemoved();
        emit m_clientUi->deviceRemoved();
    });
    QObject::connect(manager, &CommandManager::deviceHasBeenUnlinked, this, [this] {
        emit deviceHasBeenUnlinked();
        emit m_clientUi->deviceUnlinked();
    });
    QObject::connect(manager, &CommandManager::deviceNotAuthorized, this, &KestrelonClient::deviceDoesNotAuthorized);
    QObject::connect(manager, &CommandManager::commonError, this,
                     [this](const QString &error) { emit unknownError(error); });
}

// The thread is parented to this object and deleted with it; a worker must have no parent to be
// moved, and a null worker gives a thread with only an event loop.
QThread *KestrelonClient::startWorkerThread(const QString &name, QObject *worker)
{
    auto *thread = new QThread(this);
    thread->setObjectName(name);
    if (worker)
        worker->moveToThread(thread);
    thread->start(QThread::InheritPriority);
    return thread;
}

void KestrelonClient::buildHTTPServer()
{
    LOG_TRACE();
    // Deleted in its own thread, where its sockets live.
    HttpServerSettings settings;
    // Who may call the local API is taken from the stored address and origins at build time.
    settings.access = HttpAccess::fromSettings(m_config->localApiAddress, m_config->localApiOrigins);
    // With this deleter, dropping the last reference only posts the deletion; stop() relies on the
    // thread still running when that happens.
    m_httpServer = QSharedPointer<HTTPServer>(new HTTPServer(m_settings.httpPort, settings), &QObject::deleteLater);
    m_httpServerThread = startWorkerThread(QStringLiteral("HttpServerThread"), m_httpServer.data());
}

void KestrelonClient::buildBroadcastIntegration()
{
    m_broadcast = QSharedPointer<BroadcastIntegration>(
        new BroadcastIntegration(m_analytics.data(), m_settings.broadcastIntervalMs), &QObject::deleteLater);
    // Preview start and stop reach the integration queued, so they run on its own thread.
    QObject::connect(this, &KestrelonClient::previewStart, m_broadcast.data(), &BroadcastIntegration::start,
                     Qt::QueuedConnection);
    QObject::connect(this, &KestrelonClient::previewStop, m_broadcast.data(), &BroadcastIntegration::stop,
                     Qt::QueuedConnection);
    m_broadcastThread = startWorkerThread(QStringLiteral("BroadcastIntegrationThread"), m_broadcast.data());
}

void KestrelonClient::buildCameraManager()
{
    // The camera manager stays on this thread; each change of the available cameras pushes the
    // list to the configuration source.
    m_cameraManager =
        QSharedPointer<USBCameraManager>::create(USBCameraManager::DefaultMinSize, USBCameraManager::DefaultMaxSize);
    QObject::connect(m_cameraManager.data(), &USBCameraManager::availableChanged, this,
                     &KestrelonClient::notifyUSBCameras);
}

void KestrelonClient::buildAutostart()
{
    m_autostart = QSharedPointer<Autostart>(new Autostart(Paths::installPath()), &QObject::deleteLater);
    // Requests go to the autostart thread and answers come back, both queued, so Autostart's work
    // never runs on this thread.
    QObject::connect(this, &KestrelonClient::changeAutostart, m_autostart.data(), &Autostart::setAutostart,
                     Qt::QueuedConnection);
    QObject::connect(m_autostart.data(), &Autostart::changed, this, &KestrelonClient::changeAutostart_slot,
                     Qt::QueuedConnection);
    m_autostartThread = startWorkerThread(QStringLiteral("AutostartThread"), m_autostart.data());
    // Runs on the autostart thread with the choice captured now; later changes to the config do
    // not alter this call.
    QMetaObject::invokeMethod(
        m_autostart.data(),
        [autostart = m_autostart.data(), on = m_config->autostart] { autostart->keepRegistered(on); },
        Qt::QueuedConnection);
}

// Example: the user switches autostart on and the switch fails; stored becomes false, and if the
// config already says false only the changed signal goes out, with no write.
void KestrelonClient::changeAutostart_slot(bool isOn, bool success)
{
    // A switch that failed leaves the stored choice at what is really in place.
    const bool stored = success ? isOn : !isOn;
    if (stored == m_config->autostart) {
        // The file holds it already (the entry put back at start, or a switch that failed): the forms still
        // hear the answer, but the GUI thread does not wait for a write of the same bytes.
        emit m_config->changed();
        return;
    }
    m_config->autostart = stored;
    saveConfig();
}

void KestrelonClient::receiveAnalyticsPong()
{
    LOG_DEBUG("Analytics pong received");
    m_pongClock.start();
}

void KestrelonClient::checkChildrenThreads()
{
    // The timer period equals the limit, so a hang is caught between one and two periods after the
    // last pong; with 10000 ms and the last pong 12 s ago, the application restarts.
    if (m_pongClock.elapsed() > m_settings.threadWatchdogMs) {
        LOG_ERROR("Analytics thread not respondig. Application will terminate");
        restartApplication(RestartReasonThreadHung);
        return;
    }
    m_watchdogTimer.start(m_settings.threadWatchdogMs);
}

void KestrelonClient::restartApplication(int reason)
{
    LOG_INFO("Going to restart!");
    emit restartingApplication();
    // The low three bits are always set: the update reason 0x10 exits with 0x17, a hung thread
    // with 0x47.
    const int code = reason | RestartCodeBits;
    // A process started with the restart flag waits restartWaitMs before exiting again; the wait
    // is logged first.
    if (m_settings.arguments.contains(Constants::flagRestart)) {
        LOG_WARNING(QStringLiteral("Multiply restart, wait for ") + QString::number(m_settings.restartWaitMs));
        QTimer::singleShot(m_settings.restartWaitMs, this, [code] { QCoreApplication::exit(code); });
        return;
    }
    QCoreApplication::exit(code);
}

void KestrelonClient::restartApplicationForUpdate() { m_updateRestartTimer.start(m_settings.updateRestartDelayMs); }

void KestrelonClient::error(QString e) { LOG_ERROR(e); }

void KestrelonClient::stop()
{
    // Timers stop first, so none fires into a module that is being released.
    m_reconnectionTimer.stop();
    m_updateCheckTimer.stop();
    m_statusTimer.stop();
    for (QTimer *timer : {&m_delayTimer, &m_livenessTimer, &m_reauthorizationTimer, &m_analyticsStartTimer,
                          &m_watchdogTimer, &m_updateRestartTimer})
        timer->stop();

    m_stateMachine.reset();
    // The providers share the worker; they must let go of it while its thread still runs, so that
    // its deferred deletion happens there.
    AnalyticsDataProvider::setInstance({});
    StatusDataProvider::setInstance({});
    AuditTrail::setInstance({});
    AudienceRecorder::setInstance({});
    m_audience.reset();
    m_mqtt.reset();
    m_analyticsProvider.reset();
    m_statusProvider.reset();
    // Disconnects every signal from the transport to this object, so its teardown cannot raise
    // connected or disconnected here.
    if (m_transport)
        m_transport->disconnect(this);
    m_commandManager.reset();
    m_transport.reset();
    m_cameraManager.reset();
    m_downloader.reset();
    m_broadcast.reset();
    m_httpServer.reset();
    m_autostart.reset();
    m_analytics.reset();

    // Threads are quit only after every module has let go above, so the deletions those releases
    // posted can run in their owning thread; the analytics thread is stopped last.
    stopWorkerThread(m_broadcastThread, "broadcastThread");
    stopWorkerThread(m_mqttThread, "mqttThread");
    stopWorkerThread(m_httpServerThread, "httpServerThread");
    stopWorkerThread(m_autostartThread, "autostartThread");
    stopWorkerThread(m_analyticsThread, "analyticsThread");
}

void KestrelonClient::stopWorkerThread(QThread *thread, const char *name)
{
    if (!thread)
        return;
    thread->quit();
    // A thread gets threadStopWaitMs to finish; past that it is terminated and then waited for
    // without a limit.
    if (thread->wait(static_cast<unsigned long>(m_settings.threadStopWaitMs)))
        return;
    LOG_ERROR(QString::fromLatin1(name) + QStringLiteral(" does not respond. Terminate it."));
    thread->terminate();
    thread->wait();
}
