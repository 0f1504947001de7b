/*
 * Builds the topic names and the one-line JSON payloads the publisher sends, each topic being the
 * device prefix plus a fixed suffix. discovery() ties these together: each Home Assistant sensor
 * config points at the stats or camera topic for its state and at the availability topic, under a
 * node id cleaned from the client id. The config topics sit under the discovery prefix, not the
 * device prefix.
 */
#include "modules/mqtt/mqttmessages.h"

#include "common/constants.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

namespace MqttMessages {
namespace {
// Compact output keeps each payload on a single line with no indentation.
QByteArray compact(const QJsonObject &json) { return QJsonDocument(json).toJson(QJsonDocument::Compact); }
} // namespace

QString availabilityTopic(const QString &prefix) { return prefix + QStringLiteral("/availability"); }
QString eventsTopic(const QString &prefix) { return prefix + QStringLiteral("/events"); }
QString cameraTopic(const QString &prefix) { return prefix + QStringLiteral("/camera"); }
QString statsTopic(const QString &prefix) { return prefix + QStringLiteral("/stats"); }

QByteArray event(qint64 id, const QString &type, const QJsonObject &data)
{
    // The id becomes a JSON number, a double, so integers stay exact only up to 2^53.
    return compact(
        {{QStringLiteral("id"), double(id)}, {QStringLiteral("event"), type}, {QStringLiteral("data"), data}});
}

QByteArray camera(const CameraHealth &health) { return compact(health.toJson()); }

QByteArray stats(const Stats &stats)
{
    // A negative fps means unknown and is sent as null; otherwise it is rounded to one decimal,
    // e.g. 12.34 gives qRound(123.4) = 123, then 12.3.
    return compact({{QStringLiteral("persons"), stats.persons},
                    {QStringLiteral("attentive"), stats.attentive},
                    {QStringLiteral("fps"), stats.fps < 0 ? QJsonValue() : QJsonValue(qRound(stats.fps * 10) / 10.0)},
                    {QStringLiteral("version"), Constants::applicationVersion},
                    {QStringLiteral("library_version"), stats.libraryVersion},
                    {QStringLiteral("uptime_s"), double(stats.uptimeS)},
                    {QStringLiteral("reconnects"), double(stats.reconnects)}});
}

QList<Discovery> discovery(const QString &prefix, const QString &clientId, const QString &deviceName)
{
    // Discovery topics allow letters, digits, '_' and '-' in the node id.
    QString node = clientId;
    // Every other character becomes '_': client id "cam.01 a" gives node "cam_01_a".
    node.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9_-]")), QStringLiteral("_"));
    // The same device block goes into all three configs; an empty device name falls back to the
    // raw client id, not the cleaned node.
    const QJsonObject device{{QStringLiteral("identifiers"), QJsonArray{node}},
                             {QStringLiteral("name"), deviceName.isEmpty() ? clientId : deviceName},
                             {QStringLiteral("manufacturer"), Constants::applicationName},
                             {QStringLiteral("model"), QStringLiteral("Analytics node")},
                             {QStringLiteral("sw_version"), Constants::applicationVersion}};
    // unit is null for a sensor without a unit of measurement; the other pointers hold string
    // literals.
    struct Sensor
    {
        const char *object;
        const char *name;
        QString stateTopic;
        const char *value;
        const char *unit;
    };
    const Sensor sensors[] = {
        {"persons", "Persons now", statsTopic(prefix), "{{ value_json.persons }}", "persons"},
        {"attentive", "Attentive persons", statsTopic(prefix), "{{ value_json.attentive }}", "persons"},
        {"camera", "Camera state", cameraTopic(prefix), "{{ value_json.state }}", nullptr},
    };
    QList<Discovery> configs;
    for (const Sensor &sensor : sensors) {
        // Node "cam_01" and object "persons" give "cam_01_persons", used as both unique id and
        // object id.
        const QString objectId = node + QLatin1Char('_') + QLatin1String(sensor.object);
        QJsonObject config{{QStringLiteral("name"), QLatin1String(sensor.name)},
                           {QStringLiteral("unique_id"), objectId},
                           {QStringLiteral("object_id"), objectId},
                           {QStringLiteral("state_topic"), sensor.stateTopic},
                           {QStringLiteral("value_template"), QLatin1String(sensor.value)},
                           {QStringLiteral("availability_topic"), availabilityTopic(prefix)},
                           {QStringLiteral("device"), device}};
        // Only sensors with a unit get state_class too, so the camera state carries neither key.
        if (sensor.unit) {
            config.insert(QStringLiteral("unit_of_measurement"), QLatin1String(sensor.unit));
            config.insert(QStringLiteral("state_class"), QStringLiteral("measurement"));
        }
        // e.g. "homeassistant/sensor/cam_01/persons/config".
        configs.append({discoveryPrefix + QStringLiteral("/sensor/") + node + QLatin1Char('/') +
                            QLatin1String(sensor.object) + QStringLiteral("/config"),
                        compact(config)});
    }
    return configs;
}

} // namespace MqttMessages
