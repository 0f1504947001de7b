/*
 * Serves one HTTP/1.1 request per TCP or TLS connection. HttpServer wraps each accepted socket in
 * an HttpConnection, which buffers input until the head and the Content-Length body are complete
 * and then emits requestReceived once. The receiver answers through respond, respondJson,
 * respondError or streamFile; each marks the connection dispatched, so later input is discarded,
 * and each closes the connection after the response. streamFile feeds a file through pump, driven
 * by bytesWritten backpressure or, when a rate is set, by a 20 ms timer.
 */
#include "httpserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

namespace {

// A head over 64 KiB is answered with 431 and a declared body over 16 MiB with 413; a connection
// without a complete request after 30 seconds is aborted.
constexpr int kMaxHeadBytes = 64 * 1024;
constexpr qint64 kMaxBodyBytes = 16 * 1024 * 1024;
constexpr int kIdleTimeoutMs = 30000;
// A throttled transfer recomputes its allowance every 20 ms; each pump writes at most 64 KiB, and
// an unthrottled one waits while more than 256 KiB sit in the socket's write queue.
constexpr int kThrottleTickMs = 20;
constexpr qint64 kChunkBytes = 64 * 1024;
constexpr qint64 kMaxQueuedBytes = 256 * 1024;

// Only the statuses this server produces get their own phrase; any other code below 500 gets the
// generic word Status.
QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 405:
        return "Method Not Allowed";
    case 409:
        return "Conflict";
    case 411:
        return "Length Required";
    case 413:
        return "Payload Too Large";
    case 431:
        return "Request Header Fields Too Large";
    default:
        return status >= 500 ? "Internal Server Error" : "Status";
    }
}

// Leaves the head open so callers can append header lines; they must add the closing blank line
// themselves.
QByteArray statusHead(int status, const QByteArray &contentType, qint64 length)
{
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + QByteArray::number(length) + "\r\nConnection: close\r\nCache-Control: no-store\r\n";
}

} // namespace

// Splits on LF and trims each line, so CRLF and bare LF endings both work. Lines without a colon,
// or starting with one, are skipped, and a repeated header keeps its last value. Request fields
// are filled before the length checks, so they may be partly set when a non-zero status returns.
int parseRequestHead(const QByteArray &head, HttpRequest *request, qint64 *contentLength, QString *error)
{
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    // The request line must have exactly three space-separated parts, e.g. GET /a HTTP/1.1; a raw
    // space in the path makes four parts and a 400.
    if (requestLine.size() != 3 || requestLine.at(0).isEmpty() || !requestLine.at(2).startsWith("HTTP/1.")) {
        *error = QStringLiteral("malformed request line");
        return 400;
    }
    request->method = requestLine.at(0);
    // The path is percent-decoded, so /a%20b becomes /a b.
    const QUrl url(QString::fromLatin1(requestLine.at(1)));
    request->path = url.path(QUrl::FullyDecoded);
    request->query = QUrlQuery(url);
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const int colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        request->headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    if (request->headers.contains("transfer-encoding")) {
        *error = QStringLiteral("chunked request bodies are not supported");
        return 411;
    }
    bool ok = true;
    const QByteArray length = request->header("content-length");
    *contentLength = length.isEmpty() ? 0 : length.toLongLong(&ok);
    if (!ok || *contentLength < 0) {
        *error = QStringLiteral("bad Content-Length");
        return 400;
    }
    if (*contentLength > kMaxBodyBytes) {
        *error = QStringLiteral("request body too large");
        return 413;
    }
    return 0;
}

// The connection becomes the socket's parent, so deleting the connection deletes the socket; the
// idle timer runs until a request is dispatched or a response starts.
HttpConnection::HttpConnection(QTcpSocket *socket, QObject *parent) : QObject(parent), m_socket(socket)
{
    socket->setParent(this);
    connect(socket, &QTcpSocket::readyRead, this, &HttpConnection::onReadyRead);
    connect(socket, &QTcpSocket::disconnected, this, &QObject::deleteLater);
    m_idleTimer.setSingleShot(true);
    connect(&m_idleTimer, &QTimer::timeout, this, [this] {
        if (m_socket)
            m_socket->abort();
        deleteLater();
    });
    m_idleTimer.start(kIdleTimeoutMs);
    connect(&m_pumpTimer, &QTimer::timeout, this, &HttpConnection::pump);
}

HttpConnection::~HttpConnection() = default;

void HttpConnection::onReadyRead()
{
    // After dispatch, input is read and thrown away so readyRead does not keep firing on unread
    // data.
    if (m_dispatched) {
        m_socket->readAll();
        return;
    }
    m_buffer += m_socket->readAll();
    if (!m_headParsed) {
        const int headEnd = m_buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            if (m_buffer.size() > kMaxHeadBytes)
                respondError(431, QStringLiteral("request head too large"));
            return;
        }
        // The terminator can arrive in the same read as an oversized head, so the position is
        // checked again.
        if (headEnd > kMaxHeadBytes) {
            respondError(431, QStringLiteral("request head too large"));
            return;
        }
        QString error;
        const int status = parseRequestHead(m_buffer.left(headEnd), &m_request, &m_contentLength, &error);
        if (status != 0) {
            respondError(status, error);
            return;
        }
        // Drops the head and its four-byte terminator; what remains is the start of the body.
        m_buffer.remove(0, headEnd + 4);
        m_headParsed = true;
        // curl holds larger bodies back until it hears this (or a second passes).
        if (m_contentLength > m_buffer.size() && m_request.header("expect").toLower() == "100-continue")
            m_socket->write("HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (m_buffer.size() < m_contentLength)
        return;
    // Bytes past Content-Length are discarded by the clear; with Content-Length 10 and 14 bytes
    // buffered, the body is the first 10.
    m_request.body = m_buffer.left(int(m_contentLength));
    m_buffer.clear();
    // Dispatched is set before emitting, so a response sent from the slot, or any later input,
    // finds the request already consumed.
    m_dispatched = true;
    m_idleTimer.stop();
    emit requestReceived(this, m_request);
}

// Content-Length always carries the body size, also for HEAD, where the body itself is left out;
// the graceful close lets queued bytes drain first.
void HttpConnection::respond(int status, const QByteArray &contentType, const QByteArray &body,
                             const QList<QPair<QByteArray, QByteArray>> &extraHeaders)
{
    m_dispatched = true;
    m_idleTimer.stop();
    if (!m_socket)
        return;
    QByteArray head = statusHead(status, contentType, body.size());
    for (const auto &header : extraHeaders)
        head += header.first + ": " + header.second + "\r\n";
    head += "\r\n";
    m_socket->write(head);
    if (m_request.method != "HEAD")
        m_socket->write(body);
    m_socket->disconnectFromHost();
}

void HttpConnection::respondJson(int status, const QJsonValue &value)
{
    // A value that is neither array nor object is sent as an empty object.
    const QByteArray body = value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                                            : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    respond(status, "application/json", body);
}

void HttpConnection::respondError(int status, const QString &message)
{
    respondJson(status, QJsonObject{{QStringLiteral("error"), message}});
}

// The head carries the full file size before any body byte, so a stalled or aborted transfer
// leaves the client short. With silent set nothing is written, and with the idle timer already
// stopped the socket stays open until the peer leaves.
void HttpConnection::streamFile(const QString &path, const QByteArray &contentType, const TransferKnobs &knobs,
                                bool headOnly)
{
    m_dispatched = true;
    m_idleTimer.stop();
    if (!m_socket)
        return;
    m_knobs = knobs;
    if (knobs.silent) {
        qInfo("http: %s: staying silent (test knob)", qPrintable(path));
        return;
    }
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::ReadOnly)) {
        respondError(404, QStringLiteral("cannot open file"));
        return;
    }
    m_socket->write(statusHead(200, contentType, m_file.size()) + "\r\n");
    if (headOnly) {
        m_socket->disconnectFromHost();
        return;
    }
    m_transferClock.start();
    // Unthrottled transfers are paced by the socket, each bytesWritten pulling the next chunk;
    // throttled ones rely on the timer.
    connect(m_socket, &QTcpSocket::bytesWritten, this, [this] {
        if (m_knobs.rateBytesPerSecond <= 0)
            pump();
    });
    if (m_knobs.rateBytesPerSecond > 0)
        m_pumpTimer.start(kThrottleTickMs);
    pump();
}

// Works out the allowance, writes at most one chunk, then checks end of file, abort and stall in
// that order; end of file wins, so an abort limit at or above the file size sends the whole file.
void HttpConnection::pump()
{
    if (!m_socket || !m_file.isOpen())
        return;
    qint64 allowed = kChunkBytes;
    if (m_knobs.rateBytesPerSecond > 0)
        allowed = qMin(kChunkBytes, m_knobs.rateBytesPerSecond * m_transferClock.elapsed() / 1000 - m_sent);
    else if (m_socket->bytesToWrite() > kMaxQueuedBytes)
        return;
    if (m_knobs.stallAfterBytes >= 0)
        allowed = qMin(allowed, m_knobs.stallAfterBytes - m_sent);
    if (m_knobs.abortAfterBytes >= 0)
        allowed = qMin(allowed, m_knobs.abortAfterBytes - m_sent);
    if (allowed > 0) {
        const QByteArray chunk = m_file.read(allowed);
        m_sent += chunk.size();
        m_socket->write(chunk);
    }
    if (m_file.atEnd()) {
        finish();
        return;
    }
    // Abort resets the connection without a graceful close, so the client sees a truncated body.
    if (m_knobs.abortAfterBytes >= 0 && m_sent >= m_knobs.abortAfterBytes) {
        qInfo("http: %s: dropping the connection after %lld bytes (test knob)", qPrintable(m_file.fileName()), m_sent);
        m_file.close();
        m_pumpTimer.stop();
        m_socket->flush();
        m_socket->abort();
        return;
    }
    // Later bytesWritten calls still reach pump, but the allowance stays zero; the flag keeps the
    // stall message to one line.
    if (m_knobs.stallAfterBytes >= 0 && m_sent >= m_knobs.stallAfterBytes && !m_stallLogged) {
        m_stallLogged = true;
        m_pumpTimer.stop();
        qInfo("http: %s: stalling after %lld bytes (test knob)", qPrintable(m_file.fileName()), m_sent);
    }
}

void HttpConnection::finish()
{
    m_pumpTimer.stop();
    m_file.close();
    if (m_socket)
        m_socket->disconnectFromHost();
}

namespace {
// Every accepted socket starts the server side of a TLS handshake; requests are read once it is done.
class TlsServer : public QTcpServer
{
public:
    TlsServer(const QSslConfiguration &tls, QObject *parent) : QTcpServer(parent), m_tls(tls) {}

protected:
    // The socket is queued before encryption starts, so HttpServer wraps it at once and reads only
    // decrypted data after the handshake. Handshake errors are only logged, first error only.
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setSslConfiguration(m_tls);
        QObject::connect(socket, qOverload<const QList<QSslError> &>(&QSslSocket::sslErrors), socket,
                         [socket](const QList<QSslError> &errors) {
                             qInfo("https: handshake with %s failed: %s", qPrintable(socket->peerAddress().toString()),
                                   qPrintable(errors.value(0).errorString()));
                         });
        addPendingConnection(socket);
        socket->startServerEncryption();
    }

private:
    QSslConfiguration m_tls;
};
} // namespace

HttpServer::HttpServer(QObject *parent) : QObject(parent), m_server(new QTcpServer(this)) { acceptConnections(); }

HttpServer::HttpServer(const QSslConfiguration &tls, QObject *parent)
    : QObject(parent), m_server(new TlsServer(tls, this))
{
    acceptConnections();
}

// Drains every pending socket per signal, since one newConnection can stand for several.
void HttpServer::acceptConnections()
{
    connect(m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server->nextPendingConnection()) {
            auto *connection = new HttpConnection(socket, this);
            connect(connection, &HttpConnection::requestReceived, this, &HttpServer::requestReceived);
        }
    });
}

HttpServer::~HttpServer() = default;

bool HttpServer::listen(const QHostAddress &address, quint16 port, QString *error)
{
    if (!m_server->listen(address, port)) {
        *error = m_server->errorString();
        return false;
    }
    return true;
}

quint16 HttpServer::port() const { return m_server->serverPort(); }
