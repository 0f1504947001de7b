/*
 * Runs the polling: start links the worker's answers and starts the timer, each timeout emits
 * personsRequest, and processPerson turns each answer into persons JSON text for the sender.
 */
#include "modules/broadcast/broadcastintegration.h"

#include "common/logger.h"
#include "modules/httpserver/personsformat.h"

BroadcastIntegration::BroadcastIntegration(int intervalMs, QObject *parent)
    : QObject(parent),
      m_intervalMs(intervalMs),
      m_timer(new QTimer(this), &QObject::deleteLater),
      m_sender(QSharedPointer<BroadcastSender>::create())
{
    // Spelled by hand: the worker type is a template parameter, but the log names the worker class.
    const LogTraceScope trace("BroadcastIntegration::BroadcastIntegration(const Analytics*, int, QObject*)");
    // Each tick only emits the signal; the template constructor routes it, queued, to the worker.
    connect(m_timer.data(), &QTimer::timeout, this, &BroadcastIntegration::personsRequest);
}

BroadcastIntegration::~BroadcastIntegration() { LOG_TRACE(); }

void BroadcastIntegration::setSender(QSharedPointer<BroadcastSender> sender) { m_sender = std::move(sender); }

void BroadcastIntegration::start()
{
    LOG_TRACE();
    // Connecting before the timer starts means the first answer already has a receiver.
    m_connectResponses();
    m_timer->start(m_intervalMs);
}

void BroadcastIntegration::stop()
{
    LOG_TRACE();
    m_disconnectResponses();
    m_timer->stop();
}

void BroadcastIntegration::processPerson(std::vector<PersonInfo> data, QSize cameraSize)
{
    m_sender->send(QString::fromUtf8(PersonsFormat::personsJson(data, cameraSize)));
}
