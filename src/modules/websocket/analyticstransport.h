#pragma once

#include "modules/websocket/websocketclient.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QMutex>
#include <QSharedPointer>
#include <QTimer>

#include <atomic>

class AnalyticsLibrary;

// The server link carried by the analytics library. The library may call back on a thread of its own:
// the callbacks touch only the flags, the error text and the activity clock (all guarded) and reach the
// transport's thread through queued relays; recive is emitted on the calling thread.
class AnalyticsTransport : public WebSocketClient
{
    Q_OBJECT
    Q_DISABLE_COPY(AnalyticsTransport)

public:
    static constexpr int ConnectTimeoutMs = 25000;

    // Tests pass a shorter wait; the error text keeps naming the regular time-out.
    explicit AnalyticsTransport(QSharedPointer<AnalyticsLibrary> library, QObject *parent = nullptr,
                                int connectTimeoutMs = ConnectTimeoutMs);
    ~AnalyticsTransport() override;

public slots:
    void connect(const QString &url) override;
    void close() override;
    void send(const QJsonObject &msg) override;
    qint64 elapsedSinceActivity() const override;
    QString errorString() const override;
    bool init() override;
    bool isConnected() const override;

    // What the library's three callbacks call; any thread.
    void connectedSlot();
    void unconnectedSlot(int code, const char *reason);
    void reciveSlot(const char *text);

signals:
    void _connectedQueued(QPrivateSignal);
    void _disconnectedQueued(QPrivateSignal);

private:
    using ConnectedCallback = void (*)(void *);
    using DisconnectedCallback = void (*)(void *, int, const char *);
    using MessageCallback = void (*)(void *, const char *);
    using ConnectFunction = int (*)(void *, ConnectedCallback, DisconnectedCallback, MessageCallback, const char *,
                                    int);
    using CloseFunction = void (*)();
    using SendFunction = int (*)(const char *, int);

    void connectTimeout();
    void relayConnected();
    void relayDisconnected();
    void setLastError(const QString &text);

    QByteArray m_host;
    int m_port = -1;
    mutable QMutex m_lock;
    QString m_lastError;
    QElapsedTimer m_activity;
    QTimer m_connectTimer;
    int m_connectTimeoutMs = ConnectTimeoutMs;
    std::atomic<bool> m_connected{false};
    // An attempt is under way and neither callback nor time-out has ended it yet.
    std::atomic<bool> m_connecting{false};
    ConnectFunction m_connectFn = nullptr;
    CloseFunction m_closeFn = nullptr;
    SendFunction m_sendFn = nullptr;
    QSharedPointer<AnalyticsLibrary> m_library;
};
