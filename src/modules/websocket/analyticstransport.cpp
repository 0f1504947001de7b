#include "modules/websocket/analyticstransport.h"

#include "common/logger.h"
#include "modules/analytics/analyticslibrary.h"

#include <QHash>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QRecursiveMutex>
#include <QUrl>

namespace {
// Attempts of every transport in the process, by the number the library gets as its user pointer. Held
// while a callback runs, so a transport is not destroyed under it; recursive because a listener of recive
// may close the link from inside the callback.
QRecursiveMutex attemptsLock;
QHash<quintptr, AnalyticsTransport *> attempts;
quintptr lastAttempt = 0;
} // namespace

void AnalyticsTransport::onConnected(void *user)
{
    QMutexLocker locker(&attemptsLock);
    if (AnalyticsTransport *transport = attempts.value(reinterpret_cast<quintptr>(user)))
        transport->connectedSlot();
}

void AnalyticsTransport::onDisconnected(void *user, int code, const char *reason)
{
    QMutexLocker locker(&attemptsLock);
    if (AnalyticsTransport *transport = attempts.value(reinterpret_cast<quintptr>(user)))
        transport->unconnectedSlot(code, reason);
}

void AnalyticsTransport::onMessage(void *user, const char *text)
{
    QMutexLocker locker(&attemptsLock);
    if (AnalyticsTransport *transport = attempts.value(reinterpret_cast<quintptr>(user)))
        transport->reciveSlot(text);
}

quintptr AnalyticsTransport::beginAttempt()
{
    QMutexLocker locker(&attemptsLock);
    attempts.remove(m_attempt);
    const quintptr attempt = ++lastAttempt;
    attempts.insert(attempt, this);
    m_attempt = attempt;
    return attempt;
}

void AnalyticsTransport::endAttempt()
{
    QMutexLocker locker(&attemptsLock);
    attempts.remove(m_attempt.exchange(0));
}

AnalyticsTransport::AnalyticsTransport(QSharedPointer<AnalyticsLibrary> library, QObject *parent, int connectTimeoutMs)
    : WebSocketClient(parent), m_connectTimeoutMs(connectTimeoutMs), m_library(std::move(library))
{
    // The relays carry the attempt across threads.
    qRegisterMetaType<quintptr>("quintptr");
    m_connectTimer.setSingleShot(true);
    QObject::connect(&m_connectTimer, &QTimer::timeout, this, &AnalyticsTransport::connectTimeout);
    QObject::connect(this, &AnalyticsTransport::_connectedQueued, this, &AnalyticsTransport::relayConnected,
                     Qt::QueuedConnection);
    QObject::connect(this, &AnalyticsTransport::_disconnectedQueued, this, &AnalyticsTransport::relayDisconnected,
                     Qt::QueuedConnection);
}

// Drops the link without emitting: the owner is being torn down and must not be called back.
AnalyticsTransport::~AnalyticsTransport()
{
    m_connected = false;
    endAttempt();
    if (m_closeFn)
        m_closeFn();
}

bool AnalyticsTransport::init()
{
    LOG_TRACE();
    if (!m_library) {
        LOG_ERROR("Could not load trasport library. Library object is null.");
        return false;
    }
    try {
        m_connectFn = m_library->resolveAs<ConnectFunction>(FunctionNames[0]);
        m_closeFn = m_library->resolveAs<CloseFunction>(FunctionNames[1]);
        m_sendFn = m_library->resolveAs<SendFunction>(FunctionNames[2]);
    } catch (const AnalyticsLibraryException &e) {
        // All or nothing, so a half-bound transport never calls into the library.
        m_connectFn = nullptr;
        m_closeFn = nullptr;
        m_sendFn = nullptr;
        LOG_ERROR(QStringLiteral("Could not load transport library. Reason: ") + QString::fromUtf8(e.what()));
        return false;
    }
    LOG_INFO("Transport library successful loaded");
    return true;
}

void AnalyticsTransport::connect(const QString &url)
{
    const QUrl parsed(url);
    m_host = parsed.host(QUrl::FullyDecoded).toUtf8();
    m_port = parsed.port(-1);
    LOG_INFO(QStringLiteral("Connecting to ") + QString::fromUtf8(m_host) + QLatin1Char(':') + QString::number(m_port));
    if (!m_connectFn) {
        setLastError(QStringLiteral("Transport library is not loaded"));
        LOG_ERROR(QStringLiteral("Could't connect to ") + QString::fromUtf8(m_host) + QStringLiteral(". ") +
                  errorString());
        return;
    }
    // The library may answer before connectFn returns, on any thread; the attempt must be marked first.
    m_connected = false;
    const quintptr attempt = beginAttempt();
    m_connectTimer.start(m_connectTimeoutMs);
    m_connectFn(reinterpret_cast<void *>(attempt), &onConnected, &onDisconnected, &onMessage, m_host.constData(),
                m_port);
}

void AnalyticsTransport::connectTimeout()
{
    if (m_connected || !m_attempt)
        return;
    setLastError(QStringLiteral("Connection timeout. (") + QString::number(ConnectTimeoutMs / 1000) +
                 QStringLiteral(" seconds)"));
    LOG_ERROR(QStringLiteral("Could't connect to ") + QString::fromUtf8(m_host) + QStringLiteral(". ") + errorString());
    close();
}

void AnalyticsTransport::connectedSlot()
{
    {
        QMutexLocker locker(&m_lock);
        m_activity.start();
    }
    m_connected = true;
    emit _connectedQueued(m_attempt, QPrivateSignal());
}

void AnalyticsTransport::unconnectedSlot(int code, const char *reason)
{
    m_connected = false;
    const QString error =
        QString::fromUtf8(reason) + QStringLiteral(" (code: ") + QString::number(code) + QLatin1Char(')');
    setLastError(error);
    LOG_ERROR(QStringLiteral("Disconnected: ") + error);
    emit _disconnectedQueued(m_attempt, QPrivateSignal());
}

void AnalyticsTransport::reciveSlot(const char *text)
{
    const QByteArray bytes(text);
    LOG_DEBUG_HERE(QStringLiteral("Receive: ") + QString::fromUtf8(bytes));
    {
        QMutexLocker locker(&m_lock);
        m_activity.start();
    }
    emit recive(parseMessage(bytes));
}

// A report about an attempt that close() or a newer connect() has already ended is about a link that is
// gone: close() has said so itself, and passing it on would drop the new link.
void AnalyticsTransport::relayConnected(quintptr attempt)
{
    if (attempt != m_attempt)
        return;
    m_connectTimer.stop();
    if (m_connected)
        emit connected();
}

void AnalyticsTransport::relayDisconnected(quintptr attempt)
{
    if (attempt != m_attempt || m_connected)
        return;
    // One report per attempt.
    endAttempt();
    m_connectTimer.stop();
    emit disconnected();
}

void AnalyticsTransport::send(const QJsonObject &msg) { sendText(QJsonDocument(msg).toJson()); }

void AnalyticsTransport::sendText(const QByteArray &bytes)
{
    if (!m_connected) {
        LOG_DEBUG_HERE("Socet is not conected");
        return;
    }
    LOG_DEBUG_HERE(QStringLiteral("Send message: \"") + QString::fromUtf8(bytes) + QLatin1Char('"'));
    m_sendFn(bytes.constData(), static_cast<int>(bytes.size()));
}

void AnalyticsTransport::close()
{
    m_connected = false;
    endAttempt();
    m_connectTimer.stop();
    if (m_closeFn)
        m_closeFn();
    emit disconnected();
}

qint64 AnalyticsTransport::elapsedSinceActivity() const
{
    QMutexLocker locker(&m_lock);
    return m_activity.isValid() ? m_activity.elapsed() : 0;
}

QString AnalyticsTransport::errorString() const
{
    QMutexLocker locker(&m_lock);
    return m_lastError;
}

bool AnalyticsTransport::isConnected() const { return m_connected; }

void AnalyticsTransport::setLastError(const QString &text)
{
    QMutexLocker locker(&m_lock);
    m_lastError = text;
}
