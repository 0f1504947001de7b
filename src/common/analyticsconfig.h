#pragma once

#include "common/serializable.h"
#include "common/usbcameraconfig.h"

#include <QMetaType>

// Camera source and face-detection settings the analytics run with.
class AnalyticsConfig : public Serializable
{
    Q_OBJECT

public:
    enum CameraType { UsbCamera = 1, IpCamera = 4 };

    AnalyticsConfig() = default;
    AnalyticsConfig(const AnalyticsConfig &other);
    AnalyticsConfig &operator=(const AnalyticsConfig &other);
    bool operator==(const AnalyticsConfig &other) const;

    void fromJson(const QJsonObject &json) override;
    QJsonObject toJson() const override;
    // Multi-line description for log messages.
    QString toString() const;

    USBCameraConfig usbCameraConfig;
    qint32 cameraRotation = 0;
    qint32 cameraType = UsbCamera;
    QString streamUrl;
    QString videoWorkerConfig;
    bool allowSendExtraData = false;
    // Faces in screenshots that leave the device are made unreadable. On unless a stored configuration turns
    // it off, so a configuration written before the setting existed blurs as well.
    bool blurFaces = true;
    // Screenshots are pixelated all over, faces found or not.
    bool blurPicture = false;
    float minFaceSize = 0.0F;
    float maxFaceSize = 1.0F;
};

Q_DECLARE_METATYPE(AnalyticsConfig)
