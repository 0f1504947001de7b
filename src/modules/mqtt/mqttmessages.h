#pragma once

#include "common/camerahealth.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

// Topics and payloads of the fleet publisher. Everything goes below the device's prefix; Home Assistant finds
// the device's sensors under its own discovery prefix.
namespace MqttMessages {

inline const QString discoveryPrefix = QStringLiteral("homeassistant");
// Home Assistant says "online" here when it starts: its discovery topics must be sent again.
inline const QString homeAssistantStatus = QStringLiteral("homeassistant/status");
inline const QByteArray online = QByteArrayLiteral("online");
inline const QByteArray offline = QByteArrayLiteral("offline");

QString availabilityTopic(const QString &prefix);
QString eventsTopic(const QString &prefix);
QString cameraTopic(const QString &prefix);
QString statsTopic(const QString &prefix);

// {"id": event id, "event": "person-enter", "data": {... as on the local event stream}}
QByteArray event(qint64 id, const QString &type, const QJsonObject &data);
// As /getCamera answers: {"state": ..., "fps": ...}
QByteArray camera(const CameraHealth &health);

struct Stats
{
    int persons = 0;
    int attentive = 0;
    // Negative: unknown.
    double fps = -1;
    QString libraryVersion;
    qint64 uptimeS = 0;
    quint64 reconnects = 0;
};
QByteArray stats(const Stats &stats);

struct Discovery
{
    QString topic;
    QByteArray payload;
};
// The sensors Home Assistant shows for the device: persons now, attentive persons, camera state.
QList<Discovery> discovery(const QString &prefix, const QString &clientId, const QString &deviceName);

} // namespace MqttMessages
