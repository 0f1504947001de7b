#pragma once

#include "analytics_api.h"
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
//
// Every connect() is an attempt of its own: the library gets the attempt's number as its user pointer, so a
// late callback of an earlier link is recognised and dropped instead of ending or timing out the new one.
class AnalyticsTransport : public WebSocketClient
{
    Q_OBJECT
    Q_DISABLE_COPY(AnalyticsTransport)

public:
    static constexpr int ConnectTimeoutMs = 25000;
    // The library functions init() binds, in that order.
    static constexpr const char *FunctionNames[] = {"Analytics_connect_v2", "Analytics_close", "Analytics_send_v2"};

    // Tests pass a shorter wait; the error text keeps naming the regular time-out.
    explicit AnalyticsTransport(QSharedPointer<AnalyticsLibrary> library, QObject *parent = nullptr,
                                int connectTimeoutMs = ConnectTimeoutMs);
    ~AnalyticsTransport() override;

public slots:
    void connect(const QString &url) override;
    void close() override;
    void send(const QJsonObject &msg) override;
    void sendText(const QByteArray &json) override;
    qint64 elapsedSinceActivity() const override;
    QString errorString() const override;
    bool init() override;
    bool isConnected() const override;

    // What the library's three callbacks call; any thread.
    void connectedSlot();
    void unconnectedSlot(int code, const char *reason);
    void reciveSlot(const char *text);

signals:
    void _connectedQueued(quintptr attempt, QPrivateSignal);
    void _disconnectedQueued(quintptr attempt, QPrivateSignal);

private:
    using ConnectFunction = decltype(&Analytics_connect_v2);
    using CloseFunction = decltype(&Analytics_close);
    using SendFunction = decltype(&Analytics_send_v2);

    static void onConnected(void *user);
    static void onDisconnected(void *user, int code, const char *reason);
    static void onMessage(void *user, const char *text);
    // Starts a new attempt and makes it the only one whose callbacks reach this transport.
    quintptr beginAttempt();
    // No callback of the current attempt reaches this transport any more.
    void endAttempt();

    void connectTimeout();
    void relayConnected(quintptr attempt);
    void relayDisconnected(quintptr attempt);
    void setLastError(const QString &text);

    QByteArray m_host;
    int m_port = -1;
    mutable QMutex m_lock;
    QString m_lastError;
    QElapsedTimer m_activity;
    QTimer m_connectTimer;
    int m_connectTimeoutMs = ConnectTimeoutMs;
    std::atomic<bool> m_connected{false};
    // The attempt whose callbacks count; 0 when none is under way.
    std::atomic<quintptr> m_attempt{0};
    ConnectFunction m_connectFn = nullptr;
    CloseFunction m_closeFn = nullptr;
    SendFunction m_sendFn = nullptr;
    QSharedPointer<AnalyticsLibrary> m_library;
};
