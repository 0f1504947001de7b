/*
 * Owns the listening socket and turns each accepted connection into an HTTPSession registered with
 * a shared SessionRegistry, which tracks open connections and request-line deadlines. A failed
 * listen queues a retry on a single-shot timer; a second single-shot timer, armed for the earliest
 * pending deadline, drives closeIdleSessions. The connection cap counts sessions and event-stream
 * clients together.
 */
#include "modules/httpserver/httpserver.h"

#include "common/logger.h"
#include "modules/httpserver/httpsession.h"

#include <QDeadlineTimer>
#include <QNetworkProxy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

HTTPServer::HTTPServer(quint16 port, const HttpServerSettings &settings, QObject *parent)
    : QObject(parent),
      m_port(port),
      m_settings(settings),
      m_server(new QTcpServer(this), &QObject::deleteLater),
      m_retryTimer(new QTimer(this)),
      m_idleTimer(new QTimer(this)),
      m_sessions(std::make_shared<SessionRegistry>()),
      m_events(new EventHub(settings.events, this))
{
    // A child timer moves with the server into its thread, so retries run there too.
    m_retryTimer->setSingleShot(true);
    m_retryTimer->setInterval(m_settings.retryIntervalMs);
    connect(m_retryTimer, &QTimer::timeout, this, &HTTPServer::start);
    m_idleTimer->setSingleShot(true);
    connect(m_idleTimer, &QTimer::timeout, this, &HTTPServer::closeIdleSessions);
    connect(m_server.data(), &QTcpServer::newConnection, this, &HTTPServer::handleRequest);
    m_server->setProxy(QNetworkProxy::NoProxy);
    start();
}

HTTPServer::~HTTPServer() = default;

bool HTTPServer::isListening() const { return m_server->isListening(); }

// Event clients hold connections too, though no session.
int HTTPServer::sessionCount() const { return m_sessions->openCount() + m_events->clientCount(); }

quint16 HTTPServer::serverPort() const { return m_server->serverPort(); }

QHostAddress HTTPServer::serverAddress() const { return m_server->serverAddress(); }

void HTTPServer::start()
{
    if (!m_server->isListening())
        m_server->listen(m_settings.access.loopbackOnly ? QHostAddress::LocalHost : QHostAddress::Any, m_port);
    if (!m_server->isListening())
        m_retryTimer->start();
}

void HTTPServer::setAccess(HttpAccess access)
{
    // Only a change of loopbackOnly rebinds; other access changes reach only sessions created
    // afterwards, since each session receives the access when it is built.
    const bool moved = access.loopbackOnly != m_settings.access.loopbackOnly;
    m_settings.access = std::move(access);
    if (!moved)
        return;
    LOG_INFO(QStringLiteral("Local API listens on ") +
             (m_settings.access.loopbackOnly ? QStringLiteral("this computer only") : QStringLiteral("every address")));
    // The same port again, also when the system chose it.
    if (m_port == 0)
        m_port = m_server->serverPort();
    m_server->close();
    // Stops a retry queued before the change from running after this start.
    m_retryTimer->stop();
    start();
}

void HTTPServer::handleRequest()
{
    QTcpSocket *socket = m_server->nextPendingConnection();
    if (!socket)
        return;
    // With maxConnections 512 and 510 sessions plus 2 event clients open, the next connection is
    // aborted at once.
    if (sessionCount() >= m_settings.maxConnections) {
        // Once per episode at the cap: a flood must not turn into a flood of log lines.
        if (!m_atCapacity)
            LOG_WARNING("HTTP connections refused: " + QString::number(m_settings.maxConnections) + " are open");
        m_atCapacity = true;
        socket->abort();
        socket->deleteLater();
        return;
    }
    // An accepted connection ends the episode, so the next time the cap is reached logs again.
    m_atCapacity = false;
    auto *session = new HTTPSession(socket, m_settings.maxLineBytes, m_sessions, m_settings.access, this);
    if (m_settings.idleTimeoutMs > 0) {
        m_sessions->opened(session, QDeadlineTimer(m_settings.idleTimeoutMs).deadline());
        // Later connections have later deadlines, so a running timer is already armed early enough.
        if (!m_idleTimer->isActive())
            m_idleTimer->start(m_settings.idleTimeoutMs);
    } else {
        // -1 registers the session without a deadline, so closeIdleSessions never times it out.
        m_sessions->opened(session, -1);
    }
    session->readRequest();
}

void HTTPServer::closeIdleSessions()
{
    const qint64 now = QDeadlineTimer::current().deadline();
    for (HTTPSession *session : m_sessions->takeExpired(now))
        session->closeIfNoRequest();
    const qint64 next = m_sessions->nextDeadline();
    if (next >= 0)
        m_idleTimer->start(static_cast<int>(qBound<qint64>(1, next - now, m_settings.idleTimeoutMs)));
}
