#pragma once

#include "modules/websocket/websocketclient.h"

#include <QElapsedTimer>
#include <QList>
#include <QStringList>

// A transport that lives in memory: records what the device sends and lets a test play the server.
class MemoryWebSocketClient : public WebSocketClient
{
    Q_OBJECT
    Q_DISABLE_COPY(MemoryWebSocketClient)

public:
    explicit MemoryWebSocketClient(QObject *parent = nullptr);
    ~MemoryWebSocketClient() override;

    void connect(const QString &url) override;
    void close() override;
    // Records the message while connected; drops it otherwise, as the real transport does.
    void send(const QJsonObject &msg) override;
    qint64 elapsedSinceActivity() const override;
    QString errorString() const override;
    bool init() override;
    bool isConnected() const override;

    // Comes up or goes down as if the library reported it (emits connected() or disconnected()).
    void setConnected(bool connected);
    // Plays one message from the server and delivers the queued events it caused.
    void receive(const QJsonObject &msg);
    // The same for raw text, parsed as the real transport parses it.
    void receiveText(const QByteArray &text);

    QList<QJsonObject> sentMessages() const { return m_sent; }
    QList<QJsonObject> takeSent();
    int droppedCount() const { return m_dropped; }
    QStringList connectUrls() const { return m_connectUrls; }
    int closeCount() const { return m_closeCount; }
    void setInitResult(bool result) { m_initResult = result; }
    void setErrorString(const QString &text) { m_errorString = text; }

signals:
    void messageSent(const QJsonObject &msg);

private:
    QList<QJsonObject> m_sent;
    QStringList m_connectUrls;
    QString m_errorString;
    QElapsedTimer m_activity;
    int m_dropped = 0;
    int m_closeCount = 0;
    bool m_connected = false;
    bool m_initResult = true;
};
