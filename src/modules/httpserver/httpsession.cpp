#include "modules/httpserver/httpsession.h"

#include "common/logger.h"
#include "modules/httpserver/httpresponses.h"

#include <QTcpSocket>

HTTPSession::HTTPSession(QTcpSocket *socket, int maxLineBytes, std::shared_ptr<char> liveToken, QObject *parent)
    : QObject(parent),
      m_socket(socket),
      m_request(QSharedPointer<HttpRequest>::create(socket, maxLineBytes)),
      m_liveToken(std::move(liveToken))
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
    m_request->start();
}

void HTTPSession::writeResponse()
{
    m_requestRead = true;
    m_response = createHttpResponse(m_request->path(), m_socket, m_request->query());
    connect(m_response.data(), &HttpResponse::complete, this, &HTTPSession::close);
    m_response->process();
}

void HTTPSession::close()
{
    if (m_socket)
        m_socket->close();
}

void HTTPSession::closeIfNoRequest()
{
    if (m_requestRead || !m_socket)
        return;
    LOG_VERBOSE("HTTP connection closed: no request line in time");
    m_socket->abort();
}

void HTTPSession::refuseLongLine()
{
    m_requestRead = true;
    LOG_VERBOSE("HTTP connection closed: request line too long");
    if (m_socket && m_socket->isOpen())
        m_socket->write(HttpResponse::frame(HttpStatus::uriTooLong, HttpContentType::text, "Request line too long"));
    close();
}
