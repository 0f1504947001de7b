#pragma once

#include <QJsonObject>
#include <QObject>
#include <QString>

// The server link as the command manager and the client controller see it.
class WebSocketClient : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(WebSocketClient)

public:
    explicit WebSocketClient(QObject *parent = nullptr);
    ~WebSocketClient() override;

    // A received text as a message; anything but a JSON object gives an empty one, which the command
    // manager rejects as invalid.
    static QJsonObject parseMessage(const QByteArray &text);

signals:
    void connected();
    void disconnected();
    // May be emitted on a thread other than the client's; connect it queued (or auto).
    void recive(QJsonObject msg);

public slots:
    virtual void connect(const QString &url) = 0;
    virtual void close() = 0;
    virtual void send(const QJsonObject &msg) = 0;
    // A message already formed as JSON text; by default parsed again and sent as a message.
    virtual void sendText(const QByteArray &json);
    // Milliseconds since the connection came up or since the last received message.
    virtual qint64 elapsedSinceActivity() const = 0;
    virtual QString errorString() const = 0;
    virtual bool init() = 0;
    virtual bool isConnected() const = 0;
};
