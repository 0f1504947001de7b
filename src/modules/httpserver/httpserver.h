#pragma once

#include "common/constants.h"
#include "modules/httpserver/eventhub.h"
#include "modules/httpserver/httpaccess.h"
#include "modules/httpserver/httprequest.h"

#include <QObject>
#include <QSharedPointer>

#include <memory>

class QHostAddress;
class SessionRegistry;
class QTcpServer;
class QTimer;

// Limits of the local HTTP listener; tests pass short ones.
struct HttpServerSettings
{
    static constexpr int DefaultRetryIntervalMs = 10000;
    // A connection that has not delivered its request line by then is closed.
    static constexpr int DefaultIdleTimeoutMs = 10000;
    static constexpr int DefaultMaxConnections = 512;

    int retryIntervalMs = DefaultRetryIntervalMs;
    int idleTimeoutMs = DefaultIdleTimeoutMs;
    int maxLineBytes = HttpRequest::DefaultMaxLineBytes;
    int maxConnections = DefaultMaxConnections;
    HttpAccess access;
    EventStreamSettings events;
};

// The local HTTP listener: one HTTPSession per accepted connection, all in the server's thread.
class HTTPServer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(HTTPServer)

public:
    static constexpr quint16 LocalHttpPort = Constants::httpApiPort;

    explicit HTTPServer(quint16 port = LocalHttpPort, const HttpServerSettings &settings = {},
                        QObject *parent = nullptr);
    ~HTTPServer() override;

    bool isListening() const;
    quint16 serverPort() const;
    QHostAddress serverAddress() const;
    // Connections accepted and not yet gone.
    int sessionCount() const;

public slots:
    void start();
    void handleRequest();
    // Applies to connections from now on; a change of address listens anew.
    void setAccess(HttpAccess access);

private slots:
    void closeIdleSessions();

private:
    quint16 m_port = LocalHttpPort;
    HttpServerSettings m_settings;
    QSharedPointer<QTcpServer> m_server;
    QTimer *m_retryTimer = nullptr;
    // One timer for all connections that still owe their request line, armed for the earliest deadline.
    QTimer *m_idleTimer = nullptr;
    std::shared_ptr<SessionRegistry> m_sessions;
    // A child, so that it moves with the server into the server's thread.
    EventHub *m_events = nullptr;
    bool m_atCapacity = false;
};
