#pragma once

#include <QByteArray>
#include <QMutex>
#include <QObject>
#include <QString>

#include <atomic>

struct mosquitto;

// One connection to an MQTT broker through libmosquitto. The library's own thread does the socket work and the
// keep-alive pings; what it reports is brought back to this object's thread with queued calls. A connection
// that fails or ends is not taken up again here: the owner opens a new one when it wants to.
class MqttConnection : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(MqttConnection)

public:
    struct Options
    {
        QString host;
        int port = 1883;
        bool tls = false;
        QString clientId;
        QString user;
        QString password;
        // Empty: the system's authorities.
        QString caFile;
        bool allowSelfSigned = false;
        int keepAliveS = 30;
        QString willTopic;
        QByteArray willPayload;
    };

    explicit MqttConnection(QObject *parent = nullptr);
    ~MqttConnection() override;

    // Starts connecting; false with the reason in `error` when that failed at once (no socket, TLS refused).
    // connected() or failed() follow otherwise.
    bool open(const Options &options, QString &error);
    // Ends the connection in order: what was published before goes out first. Nothing is reported after.
    void close();
    bool isOpen() const { return m_handle != nullptr; }

    // The message id, or -1 when the library refused it.
    int publish(const QString &topic, const QByteArray &payload, int qos, bool retain);
    bool subscribe(const QString &topic, int qos);

signals:
    void connected();
    // The broker refused the login, the TLS handshake failed, or the link was lost.
    void failed(QString reason);
    // A QoS 0 message went out, or the broker took a QoS 1 message.
    void published(int messageId);
    void message(QString topic, QByteArray payload);

private:
    static void onConnect(mosquitto *handle, void *self, int rc);
    static void onDisconnect(mosquitto *handle, void *self, int rc);
    static void onPublish(mosquitto *handle, void *self, int messageId);
    static void onMessage(mosquitto *handle, void *self, const struct mosquitto_message *message);
    static void onLog(mosquitto *handle, void *self, int level, const char *text);
    // What the library said last about TLS, since the connection was opened.
    QString takeTlsError();
    void destroy();

    mosquitto *m_handle = nullptr;
    bool m_loopRunning = false;
    // Set by the library's thread when a connection that was made has ended.
    std::atomic_bool m_ended{false};
    // Between the broker's acceptance and the end of the connection.
    std::atomic_bool m_up{false};
    // Messages handed to the library that it has not yet reported sent (QoS 0) or acknowledged (QoS 1).
    std::atomic<int> m_unconfirmed{0};
    // Each connection's reports carry its number, so that a late one from a closed connection is dropped.
    std::atomic<quint64> m_generation{0};
    QMutex m_tlsErrorLock;
    QString m_tlsError;
};
