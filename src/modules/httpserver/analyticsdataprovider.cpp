#include "modules/httpserver/analyticsdataprovider.h"

namespace {
QMutex instanceLock;
QSharedPointer<AnalyticsDataProvider> currentInstance;
} // namespace

QSharedPointer<AnalyticsDataProvider> AnalyticsDataProvider::instance()
{
    QMutexLocker locker(&instanceLock);
    return currentInstance;
}

void AnalyticsDataProvider::setInstance(const QSharedPointer<AnalyticsDataProvider> &provider)
{
    QMutexLocker locker(&instanceLock);
    currentInstance = provider;
}

void AnalyticsDataProvider::queryPersons()
{
    bool expected = false;
    if (m_pending.compare_exchange_strong(expected, true))
        emit requestPersons();
}

void AnalyticsDataProvider::startMovie(const QString &id, int duration) { emit requestStartMovie(id, duration); }

void AnalyticsDataProvider::stopMovie(const QString &id) { emit requestStopMovie(id); }

void AnalyticsDataProvider::receivePersons(std::vector<PersonInfo> data, QSize cameraSize)
{
    // Cleared before the answer goes out: a handler that subscribed after the emission but saw the flag
    // still set would otherwise wait for an answer that never comes.
    m_pending = false;
    emit responsePersons(data, cameraSize);
}

CameraHealth AnalyticsDataProvider::cameraHealth() const
{
    QMutexLocker locker(&m_cameraLock);
    return m_camera;
}

void AnalyticsDataProvider::receiveCameraHealth(CameraHealth health)
{
    {
        QMutexLocker locker(&m_cameraLock);
        if (health == m_camera)
            return;
        m_camera = health;
    }
    emit cameraHealthChanged(health);
}
