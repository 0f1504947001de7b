// The server's commands to the device: screenshot, log, analytics restart, camera settings and camera
// configuration. Every command is answered here, through the command manager, exactly once.
#include "core/kestrelonclient.h"

#include "common/constants.h"
#include "common/logger.h"
#include "common/paths.h"
#include "common/redact.h"
#include "modules/cameramanager/usbcameramanager.h"
#include "modules/commandmanager/commandmanager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSysInfo>

#include <algorithm>

namespace {
// Id given to the IP camera in the settings answer; an incoming configuration carrying this id
// selects the IP camera, whatever its width and height.
constexpr int IpCameraId = 2147483647;
// The IP camera is always advertised at this fixed resolution; it is not read from the stream.
constexpr int IpCameraWidth = 640;
constexpr int IpCameraHeight = 480;

namespace Messages {
const QString frozen = QStringLiteral("Device is frozen");
const QString notStarted = QStringLiteral("Analytics has not yet started");
const QString camera = QStringLiteral("Camera problem");
const QString forbidden = QStringLiteral("Forbidden. Activate this function in ") + Constants::applicationName +
                          QStringLiteral(" app by ticking \"Allow to send screen shots\" check box");
const QString invalidConfiguration = QStringLiteral("Configuration is invalid. Camera configuration was not applied.");
const QString noCameras = QStringLiteral("No available cameras");
const QString libraryError = QStringLiteral("Analytics library loading error");
const QString empty = QStringLiteral("");
} // namespace Messages
} // namespace

// imageRequest is answered later, when the worker's image buffer comes back through the audit
// path; the other four handlers answer through the manager before they return.
void KestrelonClient::connectServerCommands()
{
    CommandManager *manager = m_commandManager.data();
    QObject::connect(manager, &CommandManager::imageRequest, this, &KestrelonClient::imageRequest);
    QObject::connect(manager, &CommandManager::logcatRequest, this, &KestrelonClient::logRequest);
    QObject::connect(manager, &CommandManager::restartRequest, this, &KestrelonClient::restartRequest);
    QObject::connect(manager, &CommandManager::settingsRequest, this, &KestrelonClient::notifyAvailableCamerasConfig);
    QObject::connect(manager, &CommandManager::configRequest, this, &KestrelonClient::receiveCameraConfig);
}

// Every refusal goes out as the manager's error response with this text, and is logged at verbose
// level.
void KestrelonClient::answerError(const QString &message)
{
    LOG_VERBOSE(QStringLiteral("Server command refused: ") + message);
    emit m_commandManager->responseError(message);
}

void KestrelonClient::imageRequest()
{
    LOG_INFO("Receive image request from server");
    // The checks run in a fixed order, so a frozen device that also has analytics switched off is
    // refused as frozen, not as not started.
    if (statusListContains(KestrelonStatus::DeviceFrozen))
        return answerError(Messages::frozen);
    if (statusListContains(KestrelonStatus::AnalyticsSwitchedOff))
        return answerError(Messages::notStarted);
    if (!m_config->analyticsConfig.allowSendExtraData)
        return answerError(Messages::forbidden);
    // A screenshot asked while the analytics is still starting is refused with the camera-problem
    // message.
    if (statusListContains(KestrelonStatus::CameraProblem) || statusListContains(KestrelonStatus::AnalyticsStarting))
        return answerError(Messages::camera);
    // The setting as it is now: it may have changed since the analytics started.
    emit analyticsImageBufRequest(m_config->analyticsConfig.blurFaces, m_config->analyticsConfig.blurPicture);
}

// Joins, one per line, the version and system facts, the analytics configuration as JSON with
// credentials redacted, the top status text and the whole log.
QString KestrelonClient::logReport() const
{
    const QStringList lines{
        QStringLiteral("Application version: ") + Constants::applicationVersion,
        QStringLiteral("Library version: ") + m_config->analyticsVersion,
        QStringLiteral("Application data path: ") + Paths::dataPath(),
        QStringLiteral("Application install path: ") + Paths::installPath(),
        QStringLiteral("Arch: ") + QSysInfo::currentCpuArchitecture(),
        QStringLiteral("Kernel type: ") + QSysInfo::kernelType(),
        QStringLiteral("Kernel version: ") + QSysInfo::kernelVersion(),
        QStringLiteral("Pretty product name: ") + QSysInfo::prettyProductName(),
        QStringLiteral("Product type: ") + QSysInfo::productType(),
        QStringLiteral("Product version: ") + QSysInfo::productVersion(),
        Redact::credentials(QString::fromUtf8(QJsonDocument(m_config->analyticsConfig.toJson()).toJson()).trimmed()),
        QStringLiteral("State: ") + m_statuses.top().text,
        Logger::instance()->getLog(),
    };
    // The log lines are redacted as they are written; the home folder names the user.
    return Redact::homePath(lines.join(QLatin1Char('\n')));
}

void KestrelonClient::logRequest()
{
    // The report is encoded in the local 8-bit encoding before Base64; the Base64 text is plain
    // ASCII, so fromLatin1 keeps it unchanged.
    emit m_commandManager->logcatResponse(QString::fromLatin1(logReport().toLocal8Bit().toBase64()));
}

// Besides the frozen and switched-off checks, a missing library and an update in progress are
// refused, the latter with an empty message.
void KestrelonClient::restartRequest()
{
    if (statusListContains(KestrelonStatus::DeviceFrozen))
        return answerError(Messages::frozen);
    if (statusListContains(KestrelonStatus::AnalyticsSwitchedOff))
        return answerError(Messages::notStarted);
    if (statusListContains(KestrelonStatus::LibraryNotLoaded))
        return answerError(Messages::libraryError);
    if (statusListContains(KestrelonStatus::InstallingUpdates))
        return answerError(Messages::empty);

    // A running analytics is restarted with the current configuration and any other state starts
    // it; the restart response is sent at once, without waiting for either to finish.
    if (statusListContains(KestrelonStatus::AnalyticsStarted))
        emit restartAnalyticsRequest(m_config->analyticsConfig);
    else
        startAnalytics();
    emit m_commandManager->restartResponse();
}

// Returns {"Cams": list, "Current": {camId, w, h, rot}}, or an empty object when no camera is
// listed, which notifyAvailableCamerasConfig turns into the "No available cameras" refusal.
QJsonObject KestrelonClient::cameraSettings()
{
    QJsonArray cams = m_cameraManager->availableJson();
    const AnalyticsConfig &config = m_config->analyticsConfig;
    // A stream URL made only of spaces counts as none, and then no IP camera is listed.
    if (!config.streamUrl.trimmed().isEmpty()) {
        cams.append(QJsonObject{
            {QStringLiteral("name"), QStringLiteral("IP-Camera")},
            {QStringLiteral("id"), IpCameraId},
            {QStringLiteral("res"),
             QJsonArray{QJsonObject{{QStringLiteral("w"), IpCameraWidth}, {QStringLiteral("h"), IpCameraHeight}}}}});
    }
    if (cams.isEmpty())
        return {};

    int camId = IpCameraId;
    int width = IpCameraWidth;
    int height = IpCameraHeight;
    if (config.cameraType != AnalyticsConfig::IpCamera) {
        camId = config.usbCameraConfig.cameraId;
        width = config.usbCameraConfig.cameraWidth;
        height = config.usbCameraConfig.cameraHeight;
        // A configured USB camera that is no longer listed falls back to the first listed camera
        // and its first resolution: with id 3 configured but only id 0 and the IP camera listed,
        // Current gets id 0 and its first w and h. The saved configuration is left as it is.
        const bool listed = std::any_of(cams.begin(), cams.end(), [camId](const QJsonValue &cam) {
            return cam.toObject().value(QStringLiteral("id")).toInt() == camId;
        });
        if (!listed) {
            const QJsonObject first = cams.first().toObject();
            const QJsonObject firstRes = first.value(QStringLiteral("res")).toArray().first().toObject();
            camId = first.value(QStringLiteral("id")).toInt();
            width = firstRes.value(QStringLiteral("w")).toInt();
            height = firstRes.value(QStringLiteral("h")).toInt();
        }
    }
    const QJsonObject current{{QStringLiteral("camId"), camId},
                              {QStringLiteral("w"), width},
                              {QStringLiteral("h"), height},
                              {QStringLiteral("rot"), config.cameraRotation}};
    return {{QStringLiteral("Cams"), cams}, {QStringLiteral("Current"), current}};
}

void KestrelonClient::notifyAvailableCamerasConfig()
{
    if (statusListContains(KestrelonStatus::DeviceFrozen))
        return answerError(Messages::frozen);
    if (statusListContains(KestrelonStatus::AnalyticsSwitchedOff))
        return answerError(Messages::notStarted);
    const QJsonObject settings = cameraSettings();
    if (settings.isEmpty())
        return answerError(Messages::noCameras);
    emit m_commandManager->settingsResponse(settings);
}

void KestrelonClient::receiveCameraConfig(QJsonObject params)
{
    LOG_INFO("Receive camera configuration from server");
    if (statusListContains(KestrelonStatus::DeviceFrozen))
        return answerError(Messages::frozen);
    // This check reads the saved switched-off flag, not the status list as the other handlers do.
    if (m_config->analyticsSwitchedOff)
        return answerError(Messages::notStarted);

    // Missing or non-numeric keys read as 0, so an empty request asks for camera id 0 at 0x0.
    const int camId = params.value(QStringLiteral("CameraType")).toInt();
    const int width = params.value(QStringLiteral("CameraWidth")).toInt();
    const int height = params.value(QStringLiteral("CameraHeight")).toInt();
    const int rotation = params.value(QStringLiteral("CameraRotation")).toInt();

    AnalyticsConfig &config = m_config->analyticsConfig;
    // Choosing the IP camera keeps the saved USB camera settings, so switching back later restores
    // them.
    if (camId == IpCameraId) {
        config.cameraType = AnalyticsConfig::IpCamera;
    } else {
        const USBCameraConfig usb(camId, width, height);
        // Availability is checked before anything is written, so an invalid request leaves the
        // configuration untouched.
        if (!m_cameraManager->isAvailable(usb)) {
            LOG_ERROR("Analytics config invalid");
            return answerError(Messages::invalidConfiguration);
        }
        config.cameraType = AnalyticsConfig::UsbCamera;
        config.usbCameraConfig = usb;
    }
    // Rotation is taken unchecked, for either camera type.
    config.cameraRotation = rotation;
    // Saved and announced before the server is answered, then the form is sent the new
    // configuration.
    saveConfig();
    LOG_INFO("Analytics config setted");
    emit analyticsConfigChanged();
    emit m_commandManager->configResponse();
    notifyAnalyticsConfig();
}
