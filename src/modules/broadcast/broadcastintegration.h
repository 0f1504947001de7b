/*
 * Declares a poller whose template constructor binds it to any worker type: requests go out on a
 * permanent queued connection, while answers are connected only between start and stop through two
 * stored closures. The private constructor sets up the timer and the default sender, and the
 * template one delegates to it before wiring the worker.
 */
#pragma once

#include "common/personinfo.h"
#include "modules/broadcast/broadcastsender.h"

#include <QObject>
#include <QSharedPointer>
#include <QSize>
#include <QTimer>

#include <functional>
#include <vector>

// Polls the analytics worker for persons while the camera delivers pictures and hands each answer,
// as persons JSON text, to the sender.
class BroadcastIntegration : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(BroadcastIntegration)

public:
    static constexpr int DefaultPollIntervalMs = 500;

    // A template so that anything with the worker's getPersons/getPersonsResponse can be polled.
    template<typename Worker>
    BroadcastIntegration(const Worker *worker, int intervalMs, QObject *parent = nullptr);
    ~BroadcastIntegration() override;

    void setSender(QSharedPointer<BroadcastSender> sender);
    // True between start and stop, since it reports the timer's state.
    bool isActive() const { return m_timer->isActive(); }

signals:
    void personsRequest();

public slots:
    void start();
    void stop();
    void processPerson(std::vector<PersonInfo> data, QSize cameraSize);

private:
    explicit BroadcastIntegration(int intervalMs, QObject *parent);

    const QObject *m_worker = nullptr;
    int m_intervalMs = DefaultPollIntervalMs;
    QSharedPointer<QTimer> m_timer;
    QSharedPointer<BroadcastSender> m_sender;
    // Set by the template constructor and called by start and stop; they keep the worker type out
    // of the rest of the class.
    std::function<void()> m_connectResponses;
    std::function<void()> m_disconnectResponses;
};

template<typename Worker>
BroadcastIntegration::BroadcastIntegration(const Worker *worker, int intervalMs, QObject *parent)
    : BroadcastIntegration(intervalMs, parent)
{
    m_worker = worker;
    // Queued, so getPersons runs in the worker's own thread rather than the caller's.
    connect(this, &BroadcastIntegration::personsRequest, worker, &Worker::getPersons, Qt::QueuedConnection);
    m_connectResponses = [this, worker] {
        // UniqueConnection keeps a repeated start from delivering each answer twice.
        connect(worker, &Worker::getPersonsResponse, this, &BroadcastIntegration::processPerson,
                static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::UniqueConnection));
    };
    m_disconnectResponses = [this, worker] {
        disconnect(worker, &Worker::getPersonsResponse, this, &BroadcastIntegration::processPerson);
    };
}
