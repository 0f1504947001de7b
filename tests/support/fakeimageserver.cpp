/*
 * Runs a local socket server that keeps at most one client, counts the bytes that client sends as
 * requests, and writes whatever bytes a test hands it. jpeg() and frame() build payloads for
 * send(); frame() puts a 32-bit size written by QDataStream in front of the bytes.
 */
#include "fakeimageserver.h"

#include <QBuffer>
#include <QDataStream>
#include <QDir>
#include <QImageWriter>
#include <QLocalSocket>
#include <QUuid>

FakeImageServer::FakeImageServer(QObject *parent) : QObject(parent)
{
    connect(&m_server, &QLocalServer::newConnection, this, [this] {
        QLocalSocket *next = m_server.nextPendingConnection();
        if (!next)
            return;
        // One client at a time, as the worker does.
        if (m_client)
            m_client->abort();
        m_client = next;
        ++m_connections;
        connect(next, &QLocalSocket::readyRead, this, [this, next] {
            // Every byte is one request: the preview asks with single bytes.
            m_requests += int(next->readAll().size());
            emit requestReceived();
        });
        connect(next, &QLocalSocket::disconnected, this, &FakeImageServer::clientDisconnected);
        emit clientConnected();
    });
}

QString FakeImageServer::freshName()
{
    // Twelve hex digits of a random UUID keep the socket path short while avoiding clashes between
    // runs.
    return QDir::tempPath() + QStringLiteral("/img-") + QUuid::createUuid().toString(QUuid::Id128).left(12);
}

bool FakeImageServer::listen(const QString &name)
{
    m_serverName = name.isEmpty() ? freshName() : name;
    return m_server.listen(m_serverName);
}

void FakeImageServer::close()
{
    dropClient();
    m_server.close();
}

QByteArray FakeImageServer::jpeg(const QImage &image, int quality)
{
    QByteArray bytes;
    QBuffer out(&bytes);
    out.open(QIODevice::WriteOnly);
    QImageWriter writer(&out, "JPEG");
    writer.setQuality(quality);
    writer.write(image);
    return bytes;
}

QByteArray FakeImageServer::frame(const QByteArray &payload)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // A 5-byte payload, for example, gets the prefix 00 00 00 05 in QDataStream's default
    // big-endian order.
    out << qint32(payload.size());
    bytes.append(payload);
    return bytes;
}

// False after a drop or a disconnect, even while m_client still points at the socket.
bool FakeImageServer::hasClient() const { return m_client && m_client->state() == QLocalSocket::ConnectedState; }

void FakeImageServer::send(const QByteArray &bytes)
{
    // With no client, the bytes are discarded silently.
    if (!m_client)
        return;
    m_client->write(bytes);
    m_client->flush();
}

void FakeImageServer::dropClient()
{
    if (m_client)
        m_client->abort();
}
