/*
 * One camera mode as an id and a frame size, by default camera 0 at 640 by 480, compared field by
 * field, serializable to JSON and declared as a Qt metatype for QVariant use.
 */
#pragma once

#include "common/serializable.h"

#include <QMetaType>

// One mode of a USB camera.
class USBCameraConfig : public Serializable
{
    Q_OBJECT

public:
    USBCameraConfig() = default;
    USBCameraConfig(qint32 id, qint32 width, qint32 height);
    USBCameraConfig(const USBCameraConfig &other);
    USBCameraConfig &operator=(const USBCameraConfig &other);
    bool operator==(const USBCameraConfig &other) const;

    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() const override;

    qint32 cameraId = 0;
    qint32 cameraWidth = 640;
    qint32 cameraHeight = 480;
};

Q_DECLARE_METATYPE(USBCameraConfig)
