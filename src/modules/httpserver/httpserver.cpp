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
      m_retryTimer(new QTimer(this))
{
    // A child timer moves with the server into its thread, so retries run there too.
    m_retryTimer->setSingleShot(true);
    m_retryTimer->setInterval(m_settings.retryIntervalMs);
    connect(m_retryTimer, &QTimer::timeout, this, &HTTPServer::start);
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
    if (m_sessionCount >= m_settings.maxConnections) {
        LOG_VERBOSE("HTTP connection refused: too many connections");
        socket->abort();
        socket->deleteLater();
        return;
    }
    auto *session = new HTTPSession(socket, m_settings.idleTimeoutMs, m_settings.maxLineBytes, this);
    ++m_sessionCount;
    connect(session, &QObject::destroyed, this, [this] { --m_sessionCount; });
    session->readRequest();
}
