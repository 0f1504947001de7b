#include "common/mqttconfig.h"

namespace {
const QString keyEnabled = QStringLiteral("Enabled");
const QString keyUrl = QStringLiteral("Url");
const QString keyClientId = QStringLiteral("ClientId");
const QString keyPrefix = QStringLiteral("TopicPrefix");
const QString keyUser = QStringLiteral("User");
const QString keyPassword = QStringLiteral("Password");
const QString keyCaFile = QStringLiteral("CaFile");
const QString keyKeepAlive = QStringLiteral("KeepAlive");
const QString keySelfSigned = QStringLiteral("AllowSelfSigned");
} // namespace

void MqttConfig::fromJson(const QJsonObject &json)
{
    *this = MqttConfig();
    enabled = json.value(keyEnabled).toBool();
    url = json.value(keyUrl).toString().trimmed();
    clientId = json.value(keyClientId).toString().trimmed();
    topicPrefix = json.value(keyPrefix).toString().trimmed();
    user = json.value(keyUser).toString();
    password = json.value(keyPassword).toString();
    caFile = json.value(keyCaFile).toString().trimmed();
    keepAliveS = qBound(MinKeepAliveS, json.value(keyKeepAlive).toInt(DefaultKeepAliveS), MaxKeepAliveS);
    allowSelfSigned = json.value(keySelfSigned).toBool();
}

QJsonObject MqttConfig::toJson() const
{
    return {{keyEnabled, enabled},
            {keyUrl, url},
            {keyClientId, clientId},
            {keyPrefix, topicPrefix},
            {keyUser, user},
            {keyPassword, password},
            {keyCaFile, caFile},
            {keyKeepAlive, keepAliveS},
            {keySelfSigned, allowSelfSigned}};
}

QJsonObject MqttConfig::toLogJson() const
{
    QJsonObject json = toJson();
    if (!password.isEmpty())
        json.insert(keyPassword, QStringLiteral("***"));
    return json;
}

bool MqttConfig::operator==(const MqttConfig &other) const { return toJson() == other.toJson(); }

QString MqttConfig::effectivePrefix(qint64 deviceId) const
{
    // "site/door/" would give "site/door//events".
    QString prefix = topicPrefix;
    while (prefix.endsWith(QLatin1Char('/')))
        prefix.chop(1);
    if (!prefix.isEmpty())
        return prefix;
    return deviceId > 0 ? QStringLiteral("kestrelon/") + QString::number(deviceId) : QString();
}

QString MqttConfig::effectiveClientId(qint64 deviceId) const
{
    if (!clientId.isEmpty())
        return clientId;
    return deviceId > 0 ? QStringLiteral("kestrelon-") + QString::number(deviceId) : QString();
}

QDataStream &operator<<(QDataStream &out, const MqttConfig &config) { return out << config.toJson(); }

QDataStream &operator>>(QDataStream &in, MqttConfig &config)
{
    QJsonObject json;
    in >> json;
    config.fromJson(json);
    return in;
}
