// The connection to the server: transport loading, the reconnection cycle, the connection-lock check and
// the liveness check of a connection that has gone silent.
#include "core/kestrelonclient.h"

#include "common/logger.h"
#include "modules/commandmanager/commandmanager.h"
#include "modules/websocket/websocketclient.h"

#include <QTcpSocket>
#include <QTimer>

void KestrelonClient::loadTransportLibrary()
{
    if (m_transport->init())
        emit libraryLoaded();
    else
        emit libraryUnloaded();
}

void KestrelonClient::loadConfig() { m_config->load(); }

void KestrelonClient::connect()
{
    m_reconnectionTimer.start(m_settings.reconnectionIntervalMs);
    m_transport->connect(m_settings.serverUrl());
}

void KestrelonClient::reconnectionStep()
{
    LOG_INFO("Reconnection");
    m_transport->close();
    emit reconnectionTimeout();
}

void KestrelonClient::imitateDelay()
{
    restartIfConnectionLock();
    m_delayTimer.start(m_settings.reconnectionDelayMs);
}

void KestrelonClient::startWaitReconnectionTimer() { m_reconnectionTimer.start(m_settings.reconnectionIntervalMs); }

void KestrelonClient::connectedEntered()
{
    m_reconnectionTimer.stop();
    m_livenessTimer.start(m_settings.livenessPeriodMs);
}

void KestrelonClient::connectedExited()
{
    m_sinceDisconnect.start();
    // Answers to requests of the lost connection would only confuse the next one.
    m_commandManager->clearCommands();
}

void KestrelonClient::restartIfConnectionLock()
{
    LOG_TRACE();
    // Measured on a monotonic clock: a time of day would go wrong across midnight.
    if (!m_sinceDisconnect.isValid() || m_sinceDisconnect.elapsed() <= m_settings.connectionLockAfterMs)
        return;
    if (m_lockProbe)
        return;

    const QString &host = m_settings.serverHost;
    LOG_INFO(QStringLiteral("Try dry connect to server ") + host + QLatin1Char(':') +
             QString::number(m_settings.lockProbePort));
    // Asynchronous from the name lookup to the connect: a slow resolver or a silent host must never hold
    // up the client's thread, which runs the whole program.
    auto *socket = new QTcpSocket(this);
    m_lockProbe = socket;
    auto *timeout = new QTimer(socket);
    timeout->setSingleShot(true);
    const auto finish = [this, socket, host](bool reachable) {
        if (m_lockProbe != socket)
            return;
        m_lockProbe = nullptr;
        socket->abort();
        socket->deleteLater();
        LOG_INFO("Finish connecting");
        if (!reachable) {
            LOG_INFO(QStringLiteral("No access to ") + host + QStringLiteral(" no need to restart"));
        } else if (m_transport->isConnected()) {
            LOG_INFO("Connection came back while probing, no need to restart");
        } else {
            LOG_ERROR("Server is availabel, but socket not connected. Restart application");
            restartApplication(RestartReasonConnectionLock);
        }
    };
    QObject::connect(socket, &QTcpSocket::connected, this, [finish] { finish(true); });
    QObject::connect(socket, &QTcpSocket::errorOccurred, this, [finish] { finish(false); });
    QObject::connect(timeout, &QTimer::timeout, this, [finish] { finish(false); });
    timeout->start(m_settings.connectionLockProbeTimeoutMs);
    socket->connectToHost(host, m_settings.lockProbePort, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
}

void KestrelonClient::checkConnection()
{
    LOG_TRACE();
    const qint64 period = m_settings.livenessPeriodMs;
    // Only the connected state carries this status.
    if (!statusListContains(KestrelonStatus::UnknownError))
        return;

    if (m_probeSent) {
        const qint64 silence = m_transport->elapsedSinceActivity();
        if (silence > 2 * period) {
            LOG_ERROR(QStringLiteral("Unconnect by inactivity. Last read at ") + QString::number(silence / 1000) +
                      QStringLiteral(" second"));
            m_transport->close();
            return;
        }
    }

    m_probeSent = false;
    if (m_transport->elapsedSinceActivity() > period) {
        m_commandManager->heartBeat();
        m_probeSent = true;
    }
    m_livenessTimer.start(period);
}

bool KestrelonClient::statusListContains(int code) const
{
    for (const KestrelonStatus::Status &status : m_statuses.list) {
        if (status.code == code)
            return true;
    }
    return false;
}
