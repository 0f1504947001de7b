#pragma once

#include "protocol.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QWebSocket>

// One device connection: framing, parsing, flood control and the per-device log lines.
// What the messages mean is the ProtocolServer's business.
class DeviceSession : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(DeviceSession)

public:
    struct OpenCommand
    {
        QString command;
        QDateTime sent;
        // Started when the command goes out: how long the device took to answer.
        QElapsedTimer clock;
    };

    DeviceSession(QWebSocket *socket, int connectionId, int floodLimitPerSecond, QObject *parent);
    ~DeviceSession() override;

    int connectionId() const { return m_connectionId; }
    qint64 deviceId() const { return m_deviceId; }
    void setDeviceId(qint64 id);
    QString label() const;

    void send(const QJsonObject &message);
    void sendError(qint64 id, const QString &command, int code, const QString &text);
    void close(const QString &reason);

    // Server-started commands waiting for the device's Response or Error.
    QHash<qint64, OpenCommand> &openCommands() { return m_openCommands; }
    // Device-started commands the server answered and whose Confirm it waits for.
    QHash<qint64, QString> &awaitingConfirm() { return m_awaitingConfirm; }

signals:
    void messageReceived(DeviceSession *session, const QJsonObject &message, const Protocol::Envelope &envelope);
    void closed(DeviceSession *session);

private:
    void onText(const QString &text);
    void onDisconnected();
    bool admit();

    QPointer<QWebSocket> m_socket;
    int m_connectionId = 0;
    qint64 m_deviceId = 0;
    int m_floodLimit = 0;
    QElapsedTimer m_window;
    int m_inWindow = 0;
    int m_droppedInWindow = 0;
    bool m_closedReported = false;
    QHash<qint64, OpenCommand> m_openCommands;
    QHash<qint64, QString> m_awaitingConfirm;
};
