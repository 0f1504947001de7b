/*
 * Builds the device status JSON from a settings snapshot and caches it, and keeps one process-wide
 * provider behind a mutex for instance() and setInstance(). queryStatus rebuilds the cache only
 * when the pin, the presence of a key or the id differs.
 */
#include "modules/httpserver/statusdataprovider.h"

#include <QMutex>

namespace {
QMutex instanceLock;
QSharedPointer<StatusDataProvider> currentInstance;
} // namespace

StatusDataProvider::StatusDataProvider(QSharedPointer<KestrelonClientConfig> config, QObject *parent)
    : QObject(parent), m_config(std::move(config))
{}

QSharedPointer<StatusDataProvider> StatusDataProvider::instance()
{
    QMutexLocker locker(&instanceLock);
    return currentInstance;
}

void StatusDataProvider::setInstance(const QSharedPointer<StatusDataProvider> &provider)
{
    QMutexLocker locker(&instanceLock);
    currentInstance = provider;
}

QJsonObject StatusDataProvider::statusObject(const ClientConfigSnapshot &config)
{
    QJsonObject device{{QStringLiteral("pin"), config.PIN}};
    // A nonzero id gives OK; with id 0, an empty key gives NotRegistered and any other key gives
    // NotAuthenticated.
    if (config.analyticsId != 0) {
        device.insert(QStringLiteral("id"), static_cast<double>(config.analyticsId));
        device.insert(QStringLiteral("status"), QStringLiteral("OK"));
    } else {
        device.insert(QStringLiteral("status"), config.analyticsKey.isEmpty() ? QStringLiteral("NotRegistered")
                                                                              : QStringLiteral("NotAuthenticated"));
    }
    return QJsonObject{{QStringLiteral("device"), device}};
}

void StatusDataProvider::queryStatus()
{
    // The settings change on the controller's thread; the snapshot is the copy that is safe to read here.
    const ClientConfigSnapshot config = m_config->snapshot();
    const bool hasKey = !config.analyticsKey.isEmpty();
    QJsonObject status;
    {
        QMutexLocker locker(&m_cacheLock);
        // An empty cache forces the first build, since statusObject never returns an empty object.
        if (m_cached.isEmpty() || config.PIN != m_cachedPin || hasKey != m_cachedHasKey ||
            config.analyticsId != m_cachedId) {
            m_cached = statusObject(config);
            m_cachedPin = config.PIN;
            m_cachedHasKey = hasKey;
            m_cachedId = config.analyticsId;
        }
        status = m_cached;
    }
    // The signal is emitted after the lock is released, so a slot that queries again does not
    // block on m_cacheLock.
    emit response(status);
}
