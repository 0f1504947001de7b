#include "modules/httpserver/eventclients.h"

#include "common/logger.h"
#include "modules/httpserver/httprequest.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

EventClients::EventClients(qint64 maxBufferedBytes) : m_maxBufferedBytes(maxBufferedBytes) {}

void EventClients::adopt(QTcpSocket *socket, const QSharedPointer<HttpRequest> &request, const QByteArray &first)
{
    socket->setParent(this);
    m_clients.insert(socket, {request, socket->peerAddress().toString()});
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] { drop(socket, "it went"); });
    // The stream goes one way: a body or anything else from the client ends it.
    connect(request.data(), &HttpRequest::trailing, this, [this, socket] { drop(socket, "it sent data"); });
    if (request->sentMore())
        return drop(socket, "it sent data");
    if (socket->state() != QAbstractSocket::ConnectedState)
        return drop(socket, "it went");
    write(socket, first);
}

void EventClients::send(const QByteArray &bytes)
{
    const QList<QTcpSocket *> clients = m_clients.keys();
    for (QTcpSocket *socket : clients)
        write(socket, bytes);
}

void EventClients::write(QTcpSocket *socket, const QByteArray &bytes)
{
    // A client that does not read is not allowed to hold the others' memory.
    if (socket->bytesToWrite() + bytes.size() > m_maxBufferedBytes)
        return drop(socket, "it does not read");
    socket->write(bytes);
}

void EventClients::drop(QTcpSocket *socket, const char *why)
{
    if (!m_clients.contains(socket))
        return;
    LOG_VERBOSE(QStringLiteral("Event client dropped: ") + QLatin1String(why));
    const Client client = m_clients.take(socket);
    const QSharedPointer<HttpRequest> request = client.request;
    request->disconnect(this);
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    // The request may be the one whose signal brought us here: it goes once that is done.
    QTimer::singleShot(0, this, [request] {});
    emit left(client.address);
}
