#pragma once

#include "common/camerahealth.h"
#include "common/personinfo.h"

#include <QMutex>
#include <QObject>
#include <QSharedPointer>
#include <QSize>
#include <QString>

#include <atomic>
#include <vector>

// The HTTP handlers' way to the analytics worker. Lives in the client controller's thread; handlers call it
// from the HTTP thread and hear back through queued signals.
class AnalyticsDataProvider : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(AnalyticsDataProvider)

public:
    // A template so that anything with the worker's signals and slots can stand behind the provider.
    template<typename Worker>
    explicit AnalyticsDataProvider(QSharedPointer<Worker> worker, QObject *parent = nullptr);

    static QSharedPointer<AnalyticsDataProvider> instance();
    static void setInstance(const QSharedPointer<AnalyticsDataProvider> &provider);

    // Asks the worker unless a query is already out; that query's answer serves every waiting handler.
    void queryPersons();
    void startMovie(const QString &id, int duration);
    void stopMovie(const QString &id);
    bool isPending() const { return m_pending; }
    // The camera's health as the worker last judged it; absent until it has.
    CameraHealth cameraHealth() const;

signals:
    void requestPersons();
    void responsePersons(std::vector<PersonInfo> data, QSize cameraSize);
    void requestStartMovie(QString id, int duration);
    void requestStopMovie(QString id);
    void cameraHealthChanged(CameraHealth health);

public slots:
    void receivePersons(std::vector<PersonInfo> data, QSize cameraSize);
    // Emits cameraHealthChanged when the state or the frame rate changed.
    void receiveCameraHealth(CameraHealth health);

private:
    QSharedPointer<QObject> m_worker;
    std::atomic_bool m_pending{false};
    // Read by handlers in the HTTP thread.
    mutable QMutex m_cameraLock;
    CameraHealth m_camera;
};

template<typename Worker>
AnalyticsDataProvider::AnalyticsDataProvider(QSharedPointer<Worker> worker, QObject *parent)
    : QObject(parent), m_worker(worker)
{
    const Worker *w = worker.data();
    connect(this, &AnalyticsDataProvider::requestPersons, w, &Worker::getPersons, Qt::QueuedConnection);
    connect(w, &Worker::getPersonsResponse, this, &AnalyticsDataProvider::receivePersons, Qt::QueuedConnection);
    connect(this, &AnalyticsDataProvider::requestStartMovie, w, &Worker::startMedia, Qt::QueuedConnection);
    connect(this, &AnalyticsDataProvider::requestStopMovie, w, &Worker::stopMedia, Qt::QueuedConnection);
}
