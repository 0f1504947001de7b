/*
 * Accepts each connection on its port, logs the peer and closes it at once without reading or
 * writing; each socket deletes itself once disconnected.
 */
#include "probelistener.h"

#include <QTcpServer>
#include <QTcpSocket>

ProbeListener::ProbeListener(QObject *parent) : QObject(parent), m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server->nextPendingConnection()) {
            qInfo("probe: connection from %s, closing", qPrintable(socket->peerAddress().toString()));
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            socket->disconnectFromHost();
        }
    });
}

ProbeListener::~ProbeListener() = default;

bool ProbeListener::listen(const QHostAddress &address, quint16 port, QString *error)
{
    if (!m_server->listen(address, port)) {
        *error = m_server->errorString();
        return false;
    }
    return true;
}

quint16 ProbeListener::port() const { return m_server->serverPort(); }
