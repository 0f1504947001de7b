/*
 * Carries one accepted connection from request line to answer: HttpRequest reads the line and
 * headers, then writeResponse checks the Origin, builds the route's handler and runs it.
 * SessionRegistry, shared with the server, counts open sessions and keeps deadlines for those
 * still owing a line. A session deletes itself when its socket disconnects, or through letGo when
 * an event stream takes the socket.
 */
#include "modules/httpserver/httpsession.h"

#include "common/logger.h"
#include "modules/httpserver/httpresponses.h"

#include <QTcpSocket>

void SessionRegistry::opened(HTTPSession *session, qint64 deadlineMs)
{
    ++m_open;
    // A negative deadline counts the session without putting it in m_waiting.
    if (deadlineMs >= 0)
        m_waiting.insert(session, deadlineMs);
}

void SessionRegistry::closed(HTTPSession *session)
{
    --m_open;
    m_waiting.remove(session);
}

QList<HTTPSession *> SessionRegistry::takeExpired(qint64 nowMs)
{
    QList<HTTPSession *> expired;
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        if (it.value() <= nowMs) {
            expired.append(it.key());
            // Erased as it is returned, so a session is handed to closeIfNoRequest at most once.
            it = m_waiting.erase(it);
        } else {
            ++it;
        }
    }
    return expired;
}

qint64 SessionRegistry::nextDeadline() const
{
    // -1 when nothing waits, which tells the server to leave its idle timer stopped.
    qint64 next = -1;
    for (const qint64 deadline : m_waiting)
        next = next < 0 ? deadline : qMin(next, deadline);
    return next;
}

HTTPSession::HTTPSession(QTcpSocket *socket, int maxLineBytes, std::shared_ptr<SessionRegistry> registry,
                         const HttpAccess &access, QObject *parent)
    : QObject(parent),
      m_socket(socket),
      m_request(QSharedPointer<HttpRequest>::create(socket, maxLineBytes)),
      m_registry(std::move(registry)),
      m_access(access)
{
    // Bounds what a peer can park in memory before the line is refused.
    socket->setReadBufferSize(maxLineBytes + 2);
    connect(socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
}

HTTPSession::~HTTPSession()
{
    m_registry->closed(this);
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
    m_registry->lineRead(this);
    const QByteArray origin = m_request->header("Origin");
    // A refused origin still gets an answer, a 403 through the same CORS, takeRequest and process
    // steps as any route.
    if (m_access.admits(origin)) {
        m_response = createHttpResponse(m_request->method(), m_request->path(), m_socket, m_request->query());
    } else {
        LOG_VERBOSE(QStringLiteral("HTTP request refused: origin ") + QString::fromUtf8(origin) +
                    QStringLiteral(" is not allowed"));
        m_response = QSharedPointer<HttpResponseRefusal>::create(m_socket, HttpStatus::forbidden,
                                                                 HttpResponseRefusal::OriginText);
    }
    m_response->setCorsHeaders(m_access.corsHeaders(origin));
    connect(m_response.data(), &HttpResponse::complete, this, &HTTPSession::close);
    connect(m_response.data(), &HttpResponse::connectionTaken, this, &HTTPSession::letGo);
    // takeRequest comes before process because the event route reads the request's headers inside
    // process.
    m_response->takeRequest(m_request);
    m_response->process();
}

void HTTPSession::letGo()
{
    // The connection lives on elsewhere (in another thread): nothing of this session may touch it again.
    if (m_socket)
        m_socket->disconnect(this);
    m_request->disconnect();
    m_socket = nullptr;
    m_request.reset();
    deleteLater();
}

void HTTPSession::close()
{
    if (m_socket)
        m_socket->close();
}

void HTTPSession::closeIfNoRequest()
{
    // A session whose line arrived, or whose socket went to an event stream, is left open.
    if (m_requestRead || !m_socket)
        return;
    LOG_VERBOSE("HTTP connection closed: no request line in time");
    m_socket->abort();
}

void HTTPSession::refuseLongLine()
{
    m_requestRead = true;
    m_registry->lineRead(this);
    LOG_VERBOSE("HTTP connection closed: request line too long");
    if (m_socket && m_socket->isOpen()) {
        // The 414 is framed and written directly, with no response object, before the socket is
        // closed.
        m_socket->write(HttpResponse::frame(HttpStatus::uriTooLong, HttpContentType::text, "Request line too long"));
        Metrics::countHttpAnswer(Metrics::HttpRoute::None, 414);
    }
    close();
}
