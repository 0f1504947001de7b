/*
 * Keeps a camera id and frame size and converts them to and from JSON under the three keys below.
 */
#include "common/usbcameraconfig.h"

namespace {
const QString keyId = QStringLiteral("CameraID");
const QString keyWidth = QStringLiteral("CameraWidth");
const QString keyHeight = QStringLiteral("CameraHeight");
} // namespace

USBCameraConfig::USBCameraConfig(qint32 id, qint32 width, qint32 height)
    : cameraId(id), cameraWidth(width), cameraHeight(height)
{}

// The base is default-constructed, not copied: the class uses Q_OBJECT, so its base is a QObject,
// which cannot be copied.
USBCameraConfig::USBCameraConfig(const USBCameraConfig &other)
    : Serializable(), cameraId(other.cameraId), cameraWidth(other.cameraWidth), cameraHeight(other.cameraHeight)
{}

USBCameraConfig &USBCameraConfig::operator=(const USBCameraConfig &other)
{
    cameraId = other.cameraId;
    cameraWidth = other.cameraWidth;
    cameraHeight = other.cameraHeight;
    return *this;
}

bool USBCameraConfig::operator==(const USBCameraConfig &other) const
{
    return cameraId == other.cameraId && cameraWidth == other.cameraWidth && cameraHeight == other.cameraHeight;
}

void USBCameraConfig::fromJson(const QJsonObject &json)
{
    // A missing key keeps the current value, so {"CameraWidth": 1280} read into a default object
    // gives camera 0 at 1280 by 480.
    if (json.contains(keyId))
        cameraId = json.value(keyId).toInt();
    if (json.contains(keyWidth))
        cameraWidth = json.value(keyWidth).toInt();
    if (json.contains(keyHeight))
        cameraHeight = json.value(keyHeight).toInt();
}

QJsonObject USBCameraConfig::toJson() const
{
    return {{keyId, cameraId}, {keyWidth, cameraWidth}, {keyHeight, cameraHeight}};
}
