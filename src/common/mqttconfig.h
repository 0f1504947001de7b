#pragma once

#include <QDataStream>
#include <QJsonObject>
#include <QMetaType>
#include <QString>

// Where the fleet publisher sends the device's events and health, as stored in the configuration file.
struct MqttConfig
{
    static constexpr int DefaultKeepAliveS = 30;
    // The client library takes no shorter one; 0 (none) would leave a hung device online for ever. The protocol's
    // field holds up to 65535 s.
    static constexpr int MinKeepAliveS = 5;
    static constexpr int MaxKeepAliveS = 65535;

    bool enabled = false;
    // mqtt://host[:port] or mqtts://host[:port]
    QString url;
    // Empty: derived from the device id.
    QString clientId;
    QString topicPrefix;
    QString user;
    QString password;
    // The authorities a mqtts:// broker's certificate is checked against; empty: the system's.
    QString caFile;
    int keepAliveS = DefaultKeepAliveS;
    // Takes any certificate the broker shows, one nobody signed included. Off unless set on purpose.
    bool allowSelfSigned = false;

    void fromJson(const QJsonObject &json);
    QJsonObject toJson() const;
    // toJson() with the password hidden, for log lines.
    QJsonObject toLogJson() const;
    bool operator==(const MqttConfig &other) const;
    bool operator!=(const MqttConfig &other) const { return !(*this == other); }

    // The topic prefix and client id in use: the given ones, or those of the device id. Empty while they
    // depend on an id the device does not have yet (0).
    QString effectivePrefix(qint64 deviceId) const;
    QString effectiveClientId(qint64 deviceId) const;
};

// For the remote-object link: the JSON form.
QDataStream &operator<<(QDataStream &out, const MqttConfig &config);
QDataStream &operator>>(QDataStream &in, MqttConfig &config);

Q_DECLARE_METATYPE(MqttConfig)
