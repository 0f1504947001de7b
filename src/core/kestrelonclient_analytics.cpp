// The analytics worker: building it, starting and stopping the analytics, loading its library and the
// reactions to what the worker reports.
#include "core/kestrelonclient.h"

#include "common/jsonarraywrapper.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/supervision.h"
#include "core/remote/clientconfiguration.h"
#include "core/remote/clientpreview.h"
#include "modules/analytics/analyticslibrary.h"
#include "modules/analyticsworker/analytics.h"
#include "modules/cameramanager/usbcameramanager.h"
#include "modules/commandmanager/commandmanager.h"
#include "platform/platform.h"

#include <QJsonDocument>
#include <QThread>
#include <QTimer>

namespace {
// Prefix shared by every refusal logged in startAnalytics; each appends its own reason.
const QString CouldNotStart = QStringLiteral("Could not start analytics");
}

void KestrelonClient::buildAnalytics()
{
    LOG_TRACE();
    // Deleted in its own thread, where its timers and the image channel live.
    m_analytics = QSharedPointer<Analytics>(
        new Analytics(m_settings.serverHost, m_settings.serverPort, Paths::dataDir(), Paths::tempDir(),
                      KestrelonClientSettings::AnalyticsOption7, KestrelonClientSettings::AnalyticsOption11,
                      m_settings.cameraCheckIntervalMs, m_settings.pongIntervalMs, m_library),
        &QObject::deleteLater);
    Analytics *worker = m_analytics.data();
    // Only under supervision does the analytics thread check in.
    if (SupervisionPinger::supervised()) {
        // The thread proves its loop turns; a library call that never returns stops it, and with it the
        // service manager's pings. Moves to the thread with the worker, its parent.
        auto *liveness = new QTimer(worker);
        QObject::connect(liveness, &QTimer::timeout, liveness,
                         [] { Supervision::checkIn(Supervision::Part::AnalyticsThread); });
        // The period is looked up per part, indexed by the part's enum value.
        liveness->start(Supervision::CheckInPeriodMs[size_t(Supervision::Part::AnalyticsThread)]);
        // The first check-in is made at once, from this thread, so the time before the worker's
        // thread starts is covered.
        Supervision::checkIn(Supervision::Part::AnalyticsThread);
    }
    // Moved after the timer is made, so the timer, a child of the worker, moves too and its active
    // timer restarts in the new thread.
    m_analyticsThread = startWorkerThread(QStringLiteral("AnalyticsThread"), worker);

    const auto queued = Qt::QueuedConnection;
    // Every request reaches the worker queued and runs on its thread in the order emitted.
    QObject::connect(this, &KestrelonClient::startAnalyticsRequest, worker, &Analytics::start, queued);
    QObject::connect(this, &KestrelonClient::stopAnalyticsRequest, worker, &Analytics::stop, queued);
    QObject::connect(this, &KestrelonClient::restartAnalyticsRequest, worker, &Analytics::restart, queued);
    QObject::connect(this, &KestrelonClient::loadAnalyticsLibraryRequest, worker, &Analytics::loadLibrary, queued);
    QObject::connect(this, &KestrelonClient::unloadAnalyticsLibraryRequest, worker, &Analytics::unloadLibrary, queued);
    QObject::connect(this, &KestrelonClient::analyticsImageBufRequest, worker, &Analytics::getImageBuffer, queued);
    // These bookkeeping handlers run directly on this thread at emit time, so each entry is queued
    // before the worker's answer can arrive.
    QObject::connect(this, &KestrelonClient::startAnalyticsRequest, this,
                     [this] { m_pendingStateReplies.enqueue(false); });
    QObject::connect(this, &KestrelonClient::restartAnalyticsRequest, this,
                     [this] { m_pendingStateReplies.enqueue(false); });
    QObject::connect(this, &KestrelonClient::stopAnalyticsRequest, this,
                     [this] { m_pendingStateReplies.enqueue(true); });

    // The worker's reports come back queued, so their handlers run on this thread.
    QObject::connect(worker, &Analytics::pong, this, &KestrelonClient::receiveAnalyticsPong, queued);
    QObject::connect(worker, &Analytics::cameraStatusResponse, this, &KestrelonClient::receiveAnalyticsCameraState,
                     queued);
    QObject::connect(worker, &Analytics::started, this, &KestrelonClient::receiveAnalyticsStateChanged, queued);
    QObject::connect(worker, &Analytics::libraryLoadingError, this, &KestrelonClient::receiveAnalyticsLibraryLoadError,
                     queued);
    // Runs in the worker's thread; the machine receives the signals queued.
    QObject::connect(
        worker, &Analytics::libraryLoaded, worker,
        [this](bool loaded) {
            if (loaded) {
                LOG_INFO("Library loaded");
                emit libraryLoaded();
            } else {
                LOG_INFO("Library unloaded");
                emit libraryUnloaded();
            }
        },
        Qt::DirectConnection);

    // The watchdog measures from here until the first pong.
    m_pongClock.start();
}

void KestrelonClient::startAnalytics()
{
    LOG_INFO("Start Analytics");
    // Refusals are checked in order and each emits its own signal: switched off by the user, then
    // no loaded library, then, for a USB camera, an empty camera list or a mode not available.
    if (m_config->analyticsSwitchedOff) {
        LOG_WARNING(CouldNotStart + QStringLiteral(" Reason: analytics stoped by user"));
        emit analyticsSwitchedOff();
        return;
    }
    if (!m_analytics->isLibraryLoaded()) {
        LOG_WARNING(CouldNotStart + QStringLiteral(" Reason: analytics library has not been loaded"));
        emit libraryUnloaded();
        return;
    }
    // A reset left over from switching analytics off replaces the USB mode with the default before
    // the config is read below.
    if (m_cameraResetPending)
        resetCamera();

    const AnalyticsConfig &config = m_config->analyticsConfig;
    // The USB camera checks apply to USB cameras only: a network stream needs no attached camera.
    if (config.cameraType == AnalyticsConfig::UsbCamera) {
        if (m_cameraManager->availableJson().isEmpty()) {
            LOG_WARNING(CouldNotStart + QStringLiteral(" Reason: camera list is empty"));
            emit analyticsStopped();
            return;
        }
        if (!m_cameraManager->isAvailable(config.usbCameraConfig)) {
            LOG_WARNING(CouldNotStart + QStringLiteral(" Reason: wrong camera config"));
            emit analyticsStopped();
            return;
        }
    }

    AnalyticsParameters parameters;
    // The parameters copy the config at this moment; later edits do not reach this start.
    parameters.config = config;
    parameters.analyticsId = m_config->analyticsId;
    parameters.analyticsKey = m_config->analyticsKey;
    const QJsonObject json{{QStringLiteral("AnalyticsConfig"), config.toJson()},
                           {QStringLiteral("AnalyticsId"), parameters.analyticsId},
                           {QStringLiteral("AnalyticsKey"), parameters.analyticsKey}};
    LOG_DEBUG(QStringLiteral("Start analytics parameters: ") + QString::fromUtf8(QJsonDocument(json).toJson()));
    emit startAnalyticsRequest(parameters);
}

void KestrelonClient::waitForAnalyticsStart()
{
    // The camera list goes to the form first; the single-shot timer then raises
    // analyticsStartTimeout after analyticsStartRetryMs.
    notifyUSBCameras();
    m_analyticsStartTimer.start(m_settings.analyticsStartRetryMs);
}

void KestrelonClient::stopAnalytics() { emit stopAnalyticsRequest(); }

void KestrelonClient::analyticsSwitchedOffEntered()
{
    emit stopAnalyticsRequest();
    // The flag stays set until the worker reports the camera ok, so each start until then resets
    // the mode again.
    m_cameraResetPending = true;
    resetCamera();
}

void KestrelonClient::resetCamera()
{
    m_config->analyticsConfig.usbCameraConfig = m_cameraManager->defaultConfig();
    saveConfig();
    notifyAnalyticsConfig();
}

void KestrelonClient::loadAnalyticsLibrary()
{
    emit loadAnalyticsLibraryRequest(Paths::libraryDir() + QLatin1Char('/') + Platform::libraryFileName());
}

void KestrelonClient::receiveAnalyticsStateChanged(bool started)
{
    // A stop answered after a new start was asked for (freeze and unfreeze in quick succession) would read
    // as a failed start: the machine would wait for a start that already succeeded and then ask for a
    // second one, which the running worker refuses, again and again. The start answers for itself.
    const bool answersStop = !m_pendingStateReplies.isEmpty() && m_pendingStateReplies.dequeue();
    if (answersStop && m_pendingStateReplies.contains(false))
        return;
    if (started)
        emit analyticsStarted();
    else
        emit analyticsStopped();
}

void KestrelonClient::receiveAnalyticsCameraState(bool ok)
{
    if (ok) {
        emit cameraOk();
        // Only a camera reported ok ends a pending reset.
        m_cameraResetPending = false;
    } else {
        emit cameraProblem();
    }
}

void KestrelonClient::receiveAnalyticsLibraryLoadError(QString text)
{
    LOG_ERROR("Analytics library loading error");
    // The text is kept, and the statuses are sent at once rather than on the status timer's next
    // tick.
    m_libraryLoadError = text;
    emit libraryLoadingError();
    notifyStatuses();
}

void KestrelonClient::cameraOkEntered()
{
    // The preview starts on the user-interface side and in the broadcast integration together;
    // cameraOkExited stops both.
    emit m_clientPreview->startPreview();
    emit previewStart();
}

void KestrelonClient::cameraOkExited()
{
    emit m_clientPreview->stopPreview();
    emit previewStop();
}

void KestrelonClient::notifyUSBCameras()
{
    emit m_clientConfiguration->availableCameraConfigRespones(JsonArrayWrapper(m_cameraManager->availableJson()));
}

void KestrelonClient::notifyAnalyticsConfig()
{
    // The config goes out together with the current camera list.
    emit m_clientConfiguration->analyticsConfigResponse(m_config->analyticsConfig,
                                                        JsonArrayWrapper(m_cameraManager->availableJson()));
}
