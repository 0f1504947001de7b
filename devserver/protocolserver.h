#pragma once

#include "devicestore.h"
#include "protocol.h"

#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QTimer>

class DeviceSession;
class QWebSocketServer;

// The cloud side of the device protocol: registration by approved PIN, login verdicts, Version,
// heartbeats both ways and the server's own commands with their stored answers.
class ProtocolServer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(ProtocolServer)

public:
    struct Settings
    {
        int heartbeatIntervalMs = 20000;
        int floodLimitPerSecond = 100;
        // Server commands without an answer are forgotten after this long.
        int commandTimeoutMs = 60000;
        QString screenshotDir;
    };

    ProtocolServer(DeviceStore *store, const Settings &settings, QObject *parent);
    ~ProtocolServer() override;

    bool listen(const QHostAddress &address, quint16 port, QString *error);
    quint16 port() const;

    struct ApproveResult
    {
        bool answered = false;
        qint64 deviceId = 0;
    };
    // Answers the newest pending Registration with this PIN, or keeps the approval for a later one.
    ApproveResult approvePin(const QString &pin, const QString &name);
    QStringList pendingPins() const;

    bool isConnected(qint64 deviceId) const;
    // Sends a server command to a logged-in device; returns the server id, or 0 with `error` set.
    qint64 sendCommand(qint64 deviceId, const QString &command, const QJsonObject &fields, QString *error);
    // Drops the device's connection so it has to log in again.
    bool disconnectDevice(qint64 deviceId, const QString &reason);

    static const QStringList &commandsForApi();

private:
    struct PendingRegistration
    {
        QPointer<DeviceSession> session;
        qint64 requestId = 0;
    };

    void onNewConnection();
    void onMessage(DeviceSession *session, const QJsonObject &message, const Protocol::Envelope &envelope);
    void onClosed(DeviceSession *session);
    void handleRequest(DeviceSession *session, const QJsonObject &message, const Protocol::Envelope &envelope);
    void handleRegistration(DeviceSession *session, const QJsonObject &message, const Protocol::Envelope &envelope);
    void handleLogin(DeviceSession *session, const QJsonObject &message, const Protocol::Envelope &envelope);
    void handleVersion(DeviceSession *session, const Protocol::Envelope &envelope);
    void handleConfirm(DeviceSession *session, const Protocol::Envelope &envelope);
    void handleAnswer(DeviceSession *session, const QJsonObject &message, const Protocol::Envelope &envelope);
    void answerRegistration(DeviceSession *session, qint64 requestId, DeviceRecord record);
    void bindSession(DeviceSession *session, qint64 deviceId);
    QJsonObject storedFields(qint64 deviceId, qint64 serverId, const QString &command, const QJsonObject &fields);
    void sendHeartbeats();
    // Records a command sent to the device as open until its answer comes or its time runs out.
    void openCommand(DeviceSession *session, qint64 id, const QString &command);
    void expireCommand(DeviceSession *session, qint64 id);
    DeviceSession *sessionOf(qint64 deviceId) const;
    qint64 nextServerId();

    DeviceStore *m_store = nullptr;
    Settings m_settings;
    QWebSocketServer *m_server = nullptr;
    QTimer m_heartbeatTimer;
    QList<DeviceSession *> m_sessions;
    QHash<QString, PendingRegistration> m_pending;
    int m_nextConnectionId = 1;
    qint64 m_lastServerId = 0;
};
