/*
 * Replaces the network transport with in-memory state: send() records only while
 * setConnected(true) is in effect, and receive() raises the same recive signal the real transport
 * emits, then flushes queued calls.
 */
#include "memorywebsocketclient.h"

#include <QCoreApplication>

MemoryWebSocketClient::MemoryWebSocketClient(QObject *parent) : WebSocketClient(parent) {}

MemoryWebSocketClient::~MemoryWebSocketClient() = default;

// Only records the URL; nothing comes up until the test calls setConnected(true).
void MemoryWebSocketClient::connect(const QString &url) { m_connectUrls.append(url); }

void MemoryWebSocketClient::close()
{
    ++m_closeCount;
    m_connected = false;
    // disconnected() is emitted even when the transport was already down.
    emit disconnected();
}

void MemoryWebSocketClient::send(const QJsonObject &msg)
{
    if (!m_connected) {
        ++m_dropped;
        return;
    }
    m_sent.append(msg);
    emit messageSent(msg);
}

// Reads 0 until a connect or a received message first starts the timer.
qint64 MemoryWebSocketClient::elapsedSinceActivity() const { return m_activity.isValid() ? m_activity.elapsed() : 0; }

QString MemoryWebSocketClient::errorString() const { return m_errorString; }

bool MemoryWebSocketClient::init() { return m_initResult; }

bool MemoryWebSocketClient::isConnected() const { return m_connected; }

void MemoryWebSocketClient::setConnected(bool connected)
{
    m_connected = connected;
    if (connected) {
        m_activity.start();
        emit this->connected();
    } else {
        emit disconnected();
    }
}

void MemoryWebSocketClient::receive(const QJsonObject &msg)
{
    m_activity.start();
    emit recive(msg);
    // Delivers the queued slot calls that receivers posted in this thread, so their effects are
    // visible when receive() returns.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
}

void MemoryWebSocketClient::receiveText(const QByteArray &text) { receive(parseMessage(text)); }

QList<QJsonObject> MemoryWebSocketClient::takeSent()
{
    QList<QJsonObject> sent;
    // Swapping empties the record, so the next takeSent() returns only newer messages.
    sent.swap(m_sent);
    return sent;
}
