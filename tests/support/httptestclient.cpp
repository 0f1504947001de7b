/*
 * Provides two test helpers for HTTP. HttpTestClient opens one localhost TCP connection, writes
 * the raw request once connected, and collects whatever arrives until the server closes, an error
 * occurs or the timeout fires; it then splits the bytes into status line, headers and body.
 * HttpServerInThread creates an HTTPServer, moves it to a worker thread and routes each query
 * through a blocking queued call, so the server's state is read on its own thread.
 */
#include "httptestclient.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTimer>

HttpReply HttpTestClient::exchange(quint16 port, const QByteArray &request, int timeoutMs)
{
    QTcpSocket socket;
    QByteArray received;
    bool closed = false;
    QEventLoop loop;
    // Reads accumulate; the loop quits only on close, error or timeout, so a keep-alive reply
    // waits out the full timeout.
    QObject::connect(&socket, &QTcpSocket::readyRead, &loop, [&] { received += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, &loop, [&] {
        received += socket.readAll();
        closed = true;
        loop.quit();
    });
    QObject::connect(&socket, &QTcpSocket::connected, &loop, [&] { socket.write(request); });
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &loop, [&](QAbstractSocket::SocketError error) {
        // A remote close is the normal end and is left to disconnected(), which drains the last
        // bytes first.
        if (error != QAbstractSocket::RemoteHostClosedError)
            loop.quit();
    });
    // The timer's context is the loop, so it cannot fire after exchange() returns.
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    socket.connectToHost(QHostAddress::LocalHost, port);
    loop.exec();
    HttpReply reply = parse(received);
    // False means the timeout or an error ended the wait, not the server.
    reply.closedByServer = closed;
    return reply;
}

HttpReply HttpTestClient::get(quint16 port, const QByteArray &target, int timeoutMs)
{
    return exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", timeoutMs);
}

HttpReply HttpTestClient::parse(const QByteArray &raw)
{
    HttpReply reply;
    reply.raw = raw;
    // Without a blank line only raw is filled, and status() then reads 0.
    const int headerEnd = raw.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return reply;
    // Lines are split on \n and trimmed, so \r\n endings leave no \r behind.
    const QList<QByteArray> lines = raw.left(headerEnd).split('\n');
    reply.statusLine = lines.value(0).trimmed();
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        // colon > 0 skips lines with no name; names are lower-cased so header() finds them in any
        // case, and a repeated header keeps its last value.
        if (colon > 0)
            reply.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    // The body is everything after the blank line, passed on undecoded.
    reply.body = raw.mid(headerEnd + 4);
    return reply;
}

HttpServerInThread::HttpServerInThread(quint16 port, const HttpServerSettings &settings)
{
    m_thread.setObjectName(QStringLiteral("HttpServerThread"));
    m_server = new HTTPServer(port, settings);
    // Uses the port the server reports when it is nonzero, otherwise the argument.
    m_port = m_server->serverPort() ? m_server->serverPort() : port;
    m_server->moveToThread(&m_thread);
    // finished is emitted from the worker thread, so deleteLater deletes the server there once its
    // loop ends.
    QObject::connect(&m_thread, &QThread::finished, m_server, &QObject::deleteLater);
    m_thread.start();
}

HttpServerInThread::~HttpServerInThread()
{
    // quit() then wait() lets the server's deferred deletion run before the QThread member is
    // destroyed.
    m_thread.quit();
    m_thread.wait();
}

bool HttpServerInThread::isListening() const
{
    bool listening = false;
    // BlockingQueuedConnection runs the lambda on the server thread and waits for it, which keeps
    // the captured locals valid; calling these from the server thread itself would deadlock.
    QMetaObject::invokeMethod(
        m_server, [&] { listening = m_server->isListening(); }, Qt::BlockingQueuedConnection);
    return listening;
}

QHostAddress HttpServerInThread::address() const
{
    QHostAddress address;
    QMetaObject::invokeMethod(
        m_server, [&] { address = m_server->serverAddress(); }, Qt::BlockingQueuedConnection);
    return address;
}

void HttpServerInThread::setAccess(const HttpAccess &access)
{
    QMetaObject::invokeMethod(
        m_server, [&] { m_server->setAccess(access); }, Qt::BlockingQueuedConnection);
}

int HttpServerInThread::sessionCount() const
{
    int count = 0;
    QMetaObject::invokeMethod(
        m_server, [&] { count = m_server->sessionCount(); }, Qt::BlockingQueuedConnection);
    return count;
}

int HttpTestClient::personsOnApi(quint16 port)
{
    // Any status other than 200, including 0 when nothing parsable came back, gives -1.
    const HttpReply reply = get(port, "/getPersons?format=json");
    if (reply.status() != 200)
        return -1;
    return QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("persons")).toArray().size();
}
