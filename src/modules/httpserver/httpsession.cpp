#include "modules/httpserver/httpsession.h"

#include "common/logger.h"
#include "modules/httpserver/httpresponses.h"

#include <QTcpSocket>
#include <QTimerEvent>

HTTPSession::HTTPSession(QTcpSocket *socket, int idleTimeoutMs, int maxLineBytes, QObject *parent)
    : QObject(parent),
      m_socket(socket),
      m_request(QSharedPointer<HttpRequest>::create(socket, maxLineBytes)),
      m_idleTimeoutMs(idleTimeoutMs)
{
    // Bounds what a peer can park in memory before the line is refused.
    socket->setReadBufferSize(maxLineBytes + 2);
    connect(socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
}

HTTPSession::~HTTPSession()
{
    if (m_socket)
        m_socket->deleteLater();
}

void HTTPSession::readRequest()
{
    connect(m_request.data(), &HttpRequest::complete, this, &HTTPSession::writeResponse);
    connect(m_request.data(), &HttpRequest::lineTooLong, this, &HTTPSession::refuseLongLine);
    // A peer that never finishes its request line would otherwise hold the connection for good.
    if (m_idleTimeoutMs > 0)
        m_idleTimer.start(m_idleTimeoutMs, this);
    m_request->start();
}

void HTTPSession::writeResponse()
{
    m_idleTimer.stop();
    m_response = createHttpResponse(m_request->path(), m_socket, m_request->query());
    connect(m_response.data(), &HttpResponse::complete, this, &HTTPSession::close);
    m_response->process();
}

void HTTPSession::close()
{
    if (m_socket)
        m_socket->close();
}

void HTTPSession::timerEvent(QTimerEvent *event)
{
    if (event->timerId() != m_idleTimer.timerId())
        return QObject::timerEvent(event);
    m_idleTimer.stop();
    LOG_VERBOSE("HTTP connection closed: no request line in time");
    if (m_socket)
        m_socket->abort();
}

void HTTPSession::refuseLongLine()
{
    m_idleTimer.stop();
    LOG_VERBOSE("HTTP connection closed: request line too long");
    if (m_socket && m_socket->isOpen())
        m_socket->write(HttpResponse::frame(HttpStatus::uriTooLong, HttpContentType::text, "Request line too long"));
    close();
}
