#pragma once

#include <QByteArray>
#include <QHash>
#include <QObject>
#include <QSharedPointer>

class HttpRequest;
class QTcpSocket;

// The sockets of the event stream's clients, in a thread of their own: idle clients then cost the HTTP server's
// loop nothing, and a client that does not read is dropped here without holding anyone else up.
class EventClients : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(EventClients)

public:
    explicit EventClients(qint64 maxBufferedBytes);

    // Takes over a socket and the request that still reads from it, both already moved to this thread, and
    // sends `first`. A client that has gone or talked meanwhile is dropped at once.
    void adopt(QTcpSocket *socket, const QSharedPointer<HttpRequest> &request, const QByteArray &first);
    // Sends the bytes to every client.
    void send(const QByteArray &bytes);

signals:
    // One client fewer, from this address.
    void left(QString address);

private:
    void write(QTcpSocket *socket, const QByteArray &bytes);
    void drop(QTcpSocket *socket, const char *why);

    qint64 m_maxBufferedBytes = 0;
    struct Client
    {
        QSharedPointer<HttpRequest> request;
        QString address;
    };
    QHash<QTcpSocket *, Client> m_clients;
};
