/*
 * Tracks the set of cameras a CameraGrabber reports and turns it into JSON limited to sizes
 * between a minimum and a maximum. Each public query refreshes the set first, and a QTimer can
 * also refresh it periodically. availableChanged is emitted only when a refresh yields a different
 * set. defaultConfig builds on availableJson, and isAvailable checks a configuration against the
 * same refreshed set and bounds.
 */
#include "modules/cameramanager/usbcameramanager.h"

#include "common/logger.h"
#include "modules/cameragrabber/cameragrabber.h"

#include <QJsonObject>

USBCameraManager::USBCameraManager(QSize minSize, QSize maxSize, QSharedPointer<CameraGrabber> grabber, QObject *parent)
    : QObject(parent),
      m_maxSize(maxSize),
      m_minSize(minSize),
      m_grabber(grabber ? grabber : CameraGrabber::createPlatformGrabber())
{
    // Fills the set before anyone can connect to availableChanged, so this first fill emits to no
    // listener.
    updateAvailable();
    connect(&m_timer, &QTimer::timeout, this, &USBCameraManager::updateAvailable);
}

USBCameraManager::~USBCameraManager() = default;

void USBCameraManager::startPolling(int interval)
{
    // Calling it again restarts the timer with the new interval.
    m_timer.stop();
    m_timer.start(interval);
}

void USBCameraManager::stopPolling() { m_timer.stop(); }

void USBCameraManager::updateAvailable()
{
    const QSet<CameraInfo> fresh = m_grabber->getAvailableCameras();
    // Equality ignores sizes, so a camera that only changed its modes keeps the old ones here.
    if (fresh == m_available) {
        LOG_DEBUG_HERE("Cameras list are equals");
        return;
    }
    m_available = fresh;
    emit availableChanged();
}

bool USBCameraManager::inBounds(QSize size) const
{
    // Bounds are inclusive on both sides: with 640x480 to 1920x1280, 1920x1080 passes while
    // 320x240 and 2560x1440 fail.
    return size.width() >= m_minSize.width() && size.width() <= m_maxSize.width() &&
           size.height() >= m_minSize.height() && size.height() <= m_maxSize.height();
}

QJsonArray USBCameraManager::availableJson()
{
    updateAvailable();
    QJsonArray cameras;
    for (const CameraInfo &camera : qAsConst(m_available)) {
        QJsonArray resolutions;
        for (const QSize &size : camera.resolutions) {
            if (inBounds(size))
                resolutions.append(
                    QJsonObject{{QStringLiteral("w"), size.width()}, {QStringLiteral("h"), size.height()}});
        }
        // A camera with no size inside the bounds is left out entirely, so every listed camera has
        // a non-empty "res" array.
        if (resolutions.isEmpty())
            continue;
        cameras.append(QJsonObject{{QStringLiteral("name"), camera.name},
                                   {QStringLiteral("id"), camera.id},
                                   {QStringLiteral("res"), resolutions}});
    }
    return cameras;
}

bool USBCameraManager::isAvailable(const USBCameraConfig &config)
{
    updateAvailable();
    const QSize wanted(config.cameraWidth, config.cameraHeight);
    if (!inBounds(wanted)) {
        LOG_WARNING(QStringLiteral("Size ") + QString::number(wanted.width()) + QStringLiteral("x") +
                    QString::number(wanted.height()) + QStringLiteral(" not in bound "));
        return false;
    }
    for (const CameraInfo &camera : qAsConst(m_available)) {
        // The first camera in set order with that id decides, and its exact size list must contain
        // the wanted size.
        if (camera.id == config.cameraId)
            return camera.resolutions.contains(wanted);
    }
    return false;
}

USBCameraConfig USBCameraManager::defaultConfig()
{
    USBCameraConfig config(0, 640, 480);
    const QJsonArray cameras = availableJson();
    if (cameras.isEmpty())
        return config;
    const QJsonObject first = cameras.first().toObject();
    config.cameraId = first.value(QStringLiteral("id")).toInt();
    // first() always has an element here, because availableJson drops cameras with no size in
    // bounds.
    const QJsonObject firstSize = first.value(QStringLiteral("res")).toArray().first().toObject();
    const int width = firstSize.value(QStringLiteral("w")).toInt();
    const int height = firstSize.value(QStringLiteral("h")).toInt();
    // The first size replaces 640x480 only when its area is smaller. With a 320x240 minimum, a
    // first size of 320x240 (76800 < 307200) is taken, while 1280x720 keeps 640x480.
    if (width * height < config.cameraWidth * config.cameraHeight) {
        config.cameraWidth = width;
        config.cameraHeight = height;
    }
    return config;
}
