/*
 * Pairs each accepted client socket with a new socket to the upstream port and copies bytes in
 * each direction as they arrive. While the relay is paused, forward() leaves data unread in the
 * sockets, so flush() can pass it on when the pause ends. close() stops listening and aborts every
 * pair, and a later listen() reuses the port chosen the first time.
 */
#include "tcprelay.h"

#include <QTcpSocket>

TcpRelay::TcpRelay(quint16 upstreamPort, QObject *parent) : QObject(parent), m_upstreamPort(upstreamPort)
{
    connect(&m_server, &QTcpServer::newConnection, this, &TcpRelay::accept);
}

TcpRelay::~TcpRelay() { close(); }

bool TcpRelay::listen()
{
    if (m_server.isListening())
        return true;
    // m_port is 0 the first time, so the system picks the port; that port is kept for later
    // listens.
    if (!m_server.listen(QHostAddress::LocalHost, m_port))
        return false;
    m_port = m_server.serverPort();
    return true;
}

void TcpRelay::close()
{
    m_server.close();
    dropAll();
}

void TcpRelay::setPaused(bool paused)
{
    m_paused = paused;
    if (!paused)
        flush();
}

int TcpRelay::connectionCount() const
{
    int count = 0;
    for (const Pair &pair : m_pairs)
        count += (pair.down && pair.up) ? 1 : 0;
    return count;
}

void TcpRelay::accept()
{
    while (QTcpSocket *down = m_server.nextPendingConnection()) {
        ++m_accepted;
        auto *up = new QTcpSocket(this);
        // The relay owns both sockets, so they are destroyed with it if dropAll() has not already
        // freed them.
        down->setParent(this);
        m_pairs.append(Pair{down, up});
        connect(down, &QTcpSocket::readyRead, this, [this, down, up] { forward(down, up); });
        connect(up, &QTcpSocket::readyRead, this, [this, up, down] { forward(up, down); });
        // Bytes that the client sent before the upstream connection was up are passed on as soon
        // as it is.
        connect(up, &QTcpSocket::connected, this, [this, down, up] { forward(down, up); });
        // One side gone ends the other, as a real peer would see it.
        const auto closeBoth = [down, up] {
            down->disconnectFromHost();
            up->disconnectFromHost();
        };
        connect(down, &QTcpSocket::disconnected, this, closeBoth);
        connect(up, &QTcpSocket::disconnected, this, closeBoth);
        connect(up, &QTcpSocket::errorOccurred, this, closeBoth);
        up->connectToHost(QHostAddress::LocalHost, m_upstreamPort);
    }
}

void TcpRelay::forward(QTcpSocket *from, QTcpSocket *to)
{
    // Data not sent stays in the read buffer of `from`, where flush() or the next readyRead finds
    // it.
    if (m_paused || to->state() != QAbstractSocket::ConnectedState)
        return;
    to->write(from->readAll());
}

void TcpRelay::flush()
{
    for (const Pair &pair : qAsConst(m_pairs)) {
        if (pair.down && pair.up) {
            forward(pair.down, pair.up);
            forward(pair.up, pair.down);
        }
    }
}

void TcpRelay::dropAll()
{
    for (const Pair &pair : qAsConst(m_pairs)) {
        // abort() drops each connection at once. deleteLater() defers freeing, because this may
        // run inside one of the socket's own signals.
        if (pair.down)
            pair.down->abort();
        if (pair.up)
            pair.up->abort();
        if (pair.down)
            pair.down->deleteLater();
        if (pair.up)
            pair.up->deleteLater();
    }
    m_pairs.clear();
}
