#include "modules/httpserver/httpserver.h"

#include "common/logger.h"
#include "modules/httpserver/httpsession.h"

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
      m_idleTimer(new QTimer(this))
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

bool HTTPServer::isListening() const
{
    return m_server->isListening();
}

quint16 HTTPServer::serverPort() const
{
    return m_server->serverPort();
}

void HTTPServer::start()
{
    if (!m_server->isListening())
        m_server->listen(QHostAddress::Any, m_port);
    if (!m_server->isListening())
        m_retryTimer->start();
}

void HTTPServer::handleRequest()
{
    QTcpSocket *socket = m_server->nextPendingConnection();
    if (!socket)
        return;
    if (sessionCount() >= m_settings.maxConnections) {
        LOG_VERBOSE("HTTP connection refused: too many connections");
        socket->abort();
        socket->deleteLater();
        return;
    }
    auto *session = new HTTPSession(socket, m_settings.maxLineBytes, m_liveSessions, this);
    if (m_settings.idleTimeoutMs > 0) {
        m_idleChecks.push_back({session, QDeadlineTimer(m_settings.idleTimeoutMs)});
        if (!m_idleTimer->isActive())
            m_idleTimer->start(m_settings.idleTimeoutMs);
    }
    session->readRequest();
}

void HTTPServer::closeIdleSessions()
{
    while (!m_idleChecks.empty() && m_idleChecks.front().deadline.hasExpired()) {
        if (m_idleChecks.front().session)
            m_idleChecks.front().session->closeIfNoRequest();
        m_idleChecks.pop_front();
    }
    if (!m_idleChecks.empty())
        m_idleTimer->start(qMax<qint64>(1, m_idleChecks.front().deadline.remainingTime()));
}
