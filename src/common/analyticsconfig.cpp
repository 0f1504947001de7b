/*
 * Maps the analytics camera settings to and from a JSON object and renders them as readable text
 * for logs. fromJson changes only the fields whose keys are present, so a partial object updates a
 * configuration in place, while toJson always writes every key. The copy constructor, assignment
 * and operator== each list every field by hand. A new field must therefore be added to all three
 * and to both JSON methods, or copies and comparisons silently skip it.
 */
#include "common/analyticsconfig.h"

#include "common/redact.h"

namespace {
// Key names shared by fromJson and toJson; renaming one means configurations saved under the old
// name no longer load that field.
const QString keyUsb = QStringLiteral("USBCameraConfig");
const QString keyRotation = QStringLiteral("CameraRotation");
const QString keyType = QStringLiteral("CameraType");
const QString keyStreamUrl = QStringLiteral("StreamUrl");
const QString keyVideoWorker = QStringLiteral("VideoWorkerConfig");
const QString keyExtraData = QStringLiteral("AllowSendExtraData");
const QString keyBlurFaces = QStringLiteral("BlurFaces");
const QString keyBlurPicture = QStringLiteral("BlurPicture");
const QString keyMinFace = QStringLiteral("MinFaceSize");
const QString keyMaxFace = QStringLiteral("MaxFaceSize");

// Names for log text; any value other than the two camera types reads as Undefined.
QString typeName(qint32 type)
{
    switch (type) {
    case AnalyticsConfig::UsbCamera:
        return QStringLiteral("USB");
    case AnalyticsConfig::IpCamera:
        return QStringLiteral("IP");
    default:
        return QStringLiteral("Undefined");
    }
}

// Rotation codes 0 to 3 have names; any other value, such as 4, prints as Undefined.
QString rotationName(qint32 rotation)
{
    switch (rotation) {
    case 0:
        return QStringLiteral("Normal");
    case 1:
        return QStringLiteral("+90");
    case 2:
        return QStringLiteral("-90");
    case 3:
        return QStringLiteral("+180");
    default:
        return QStringLiteral("Undefined");
    }
}
} // namespace

// Builds the Serializable base fresh and then assigns, so copying goes through the same field list
// as operator=.
AnalyticsConfig::AnalyticsConfig(const AnalyticsConfig &other) : Serializable() { *this = other; }

AnalyticsConfig &AnalyticsConfig::operator=(const AnalyticsConfig &other)
{
    usbCameraConfig = other.usbCameraConfig;
    cameraRotation = other.cameraRotation;
    cameraType = other.cameraType;
    streamUrl = other.streamUrl;
    videoWorkerConfig = other.videoWorkerConfig;
    allowSendExtraData = other.allowSendExtraData;
    blurFaces = other.blurFaces;
    blurPicture = other.blurPicture;
    minFaceSize = other.minFaceSize;
    maxFaceSize = other.maxFaceSize;
    return *this;
}

bool AnalyticsConfig::operator==(const AnalyticsConfig &other) const
{
    return usbCameraConfig == other.usbCameraConfig && cameraRotation == other.cameraRotation &&
           cameraType == other.cameraType && streamUrl == other.streamUrl &&
           videoWorkerConfig == other.videoWorkerConfig && allowSendExtraData == other.allowSendExtraData &&
           blurFaces == other.blurFaces && blurPicture == other.blurPicture && minFaceSize == other.minFaceSize &&
           maxFaceSize == other.maxFaceSize;
}

void AnalyticsConfig::fromJson(const QJsonObject &json)
{
    // The nested USB object is handed to the USB settings' own fromJson.
    if (json.contains(keyUsb))
        usbCameraConfig.fromJson(json.value(keyUsb).toObject());
    // Negative type or rotation values are ignored rather than stored.
    if (json.contains(keyRotation) && json.value(keyRotation).toInt() >= 0)
        cameraRotation = json.value(keyRotation).toInt();
    // A present key that is not a number reads as 0 and is stored: "CameraType": "IP" sets
    // cameraType to 0.
    if (json.contains(keyType) && json.value(keyType).toInt() >= 0)
        cameraType = json.value(keyType).toInt();
    if (json.contains(keyStreamUrl))
        streamUrl = json.value(keyStreamUrl).toString();
    if (json.contains(keyVideoWorker))
        videoWorkerConfig = json.value(keyVideoWorker).toString();
    // toBool without a default gives false for a non-boolean value, so extra data is allowed only
    // when the key holds true.
    if (json.contains(keyExtraData))
        allowSendExtraData = json.value(keyExtraData).toBool();
    // Only a stored false turns blurring off; anything else keeps faces hidden.
    if (json.contains(keyBlurFaces))
        blurFaces = json.value(keyBlurFaces).toBool(true);
    // Unlike blurFaces, a non-boolean value here turns picture blurring off.
    if (json.contains(keyBlurPicture))
        blurPicture = json.value(keyBlurPicture).toBool();
    // A non-number value reads as 0.0, and the double is narrowed to float.
    if (json.contains(keyMinFace))
        minFaceSize = static_cast<float>(json.value(keyMinFace).toDouble());
    if (json.contains(keyMaxFace))
        maxFaceSize = static_cast<float>(json.value(keyMaxFace).toDouble());
}

QJsonObject AnalyticsConfig::toJson() const
{
    // The floats are widened to double because QJsonValue stores numbers as double.
    return {{keyUsb, usbCameraConfig.toJson()},
            {keyRotation, cameraRotation},
            {keyType, cameraType},
            {keyStreamUrl, streamUrl},
            {keyVideoWorker, videoWorkerConfig},
            {keyExtraData, allowSendExtraData},
            {keyBlurFaces, blurFaces},
            {keyBlurPicture, blurPicture},
            {keyMinFace, static_cast<double>(minFaceSize)},
            {keyMaxFace, static_cast<double>(maxFaceSize)}};
}

QString AnalyticsConfig::toString() const
{
    // The raw number is printed beside the name, so an unknown type such as 7 shows as
    // Undefined(7).
    QString text = QStringLiteral("CameraType: ") + typeName(cameraType) + QLatin1Char('(') +
                   QString::number(cameraType) + QStringLiteral(")\n");
    // Only the selected camera type's settings are listed; an undefined type shows neither block.
    if (cameraType == UsbCamera)
        text += QStringLiteral("CameraID: ") + QString::number(usbCameraConfig.cameraId) +
                QStringLiteral(" Resolution: ") + QString::number(usbCameraConfig.cameraWidth) + QLatin1Char('x') +
                QString::number(usbCameraConfig.cameraHeight) + QLatin1Char('\n');
    // The URL goes through Redact::credentials before it is logged, since a stream URL can carry a
    // login.
    if (cameraType == IpCamera)
        text += QStringLiteral("Stream url: ") + Redact::credentials(streamUrl) + QLatin1Char('\n');
    text += QStringLiteral("CameraRotation: ") + rotationName(cameraRotation) + QLatin1Char('(') +
            QString::number(cameraRotation) + QStringLiteral(")\n");
    // The boolean prints as 1 or 0.
    text += QStringLiteral("AllowSendExtraData: ") + QString::number(allowSendExtraData ? 1 : 0) + QLatin1Char('\n');
    // This last line has no trailing newline, unlike the lines before it.
    text += QStringLiteral("Minimum face size: ") + QString::number(static_cast<double>(minFaceSize)) +
            QStringLiteral(" Maximum face size: ") + QString::number(static_cast<double>(maxFaceSize));
    return text;
}
