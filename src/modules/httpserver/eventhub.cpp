#include "modules/httpserver/eventhub.h"

#include "common/logger.h"
#include "modules/httpserver/analyticsdataprovider.h"
#include "modules/httpserver/eventclients.h"
#include "modules/httpserver/httprequest.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace {
QPointer<EventHub> current;

const QByteArray streamHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n";
} // namespace

EventHub::EventHub(const EventStreamSettings &settings, QObject *parent)
    : QObject(parent),
      m_settings(settings),
      m_log(settings.logCapacity, settings.firstEventId),
      m_pollTimer(this),
      m_heartbeatTimer(this)
{
    current = this;
    CameraHealth::registerMetaType();
    m_clock.start();
    m_pollTimer.setInterval(settings.pollMs);
    m_heartbeatTimer.setInterval(settings.heartbeatMs);
    connect(&m_pollTimer, &QTimer::timeout, this, &EventHub::poll);
    connect(&m_heartbeatTimer, &QTimer::timeout, this, &EventHub::heartbeat);
}

EventHub::~EventHub()
{
    if (current == this)
        current = nullptr;
    if (m_clients) {
        m_thread.quit();
        m_thread.wait();
        // Its thread has ended: nothing else touches it, or the sockets it holds.
        delete m_clients;
    }
}

EventHub *EventHub::instance() { return current; }

bool EventHub::admits(const QString &address) const
{
    return m_clientCount < m_settings.maxClients && m_clientsByAddress.value(address) < m_settings.maxClientsPerAddress;
}

void EventHub::addClient(QTcpSocket *socket, QSharedPointer<HttpRequest> request, const QByteArray &headers)
{
    QByteArray first = streamHead + headers + "Connection: close\r\n\r\n";
    bool numeric = false;
    const qint64 lastId = request->header("Last-Event-ID").toLongLong(&numeric);
    QList<StreamEvent> missed;
    const bool resumes = numeric && m_log.since(lastId, missed);
    if (resumes) {
        for (const StreamEvent &event : qAsConst(missed))
            first += event.toWire();
    } else {
        if (numeric)
            first += StreamEvent{m_log.lastId(), QStringLiteral("reset"), {}}.toWire();
        // Whoever is in view already came before this client: it hears of them as if they came now. Not kept,
        // with the last id given out, like the camera's state below.
        for (StreamEvent &event : m_persons.present()) {
            event.id = m_log.lastId();
            first += event.toWire();
        }
    }
    // Whoever comes learns the camera's state now, not at its next change; the event is not kept, and its id
    // is the last one given out, so resuming with it misses nothing.
    CameraHealth camera;
    if (AnalyticsDataProvider *provider = AnalyticsDataProvider::instance().data()) {
        if (!m_cameraProvider)
            m_cameraProvider =
                connect(provider, &AnalyticsDataProvider::cameraHealthChanged, this, &EventHub::receiveCameraHealth);
        camera = provider->cameraHealth();
    }
    // Clients already here were told the state the hub knows; a change on its way to the hub still reaches them.
    const QString address = socket->peerAddress().toString();
    ++m_clientsByAddress[address];
    if (++m_clientCount == 1)
        m_cameraState = camera.state;
    first += StreamEvent{m_log.lastId(), QStringLiteral("camera"), camera.toJson()}.toWire();

    if (!m_clients) {
        m_clients = new EventClients(m_settings.maxBufferedBytes);
        m_clients->moveToThread(&m_thread);
        connect(m_clients, &EventClients::left, this, &EventHub::clientLeft);
        m_thread.setObjectName(QStringLiteral("event clients"));
        m_thread.start();
    }
    socket->setParent(nullptr);
    socket->moveToThread(&m_thread);
    request->moveToThread(&m_thread);
    // Queued like every later event, so the client hears them in order.
    QMetaObject::invokeMethod(
        m_clients, [clients = m_clients, socket, request, first] { clients->adopt(socket, request, first); },
        Qt::QueuedConnection);
    updateTimers();
}

void EventHub::publish(StreamEvent event) { sendToAll(m_log.append(std::move(event)).toWire()); }

void EventHub::sendToAll(const QByteArray &bytes)
{
    if (m_clients)
        QMetaObject::invokeMethod(
            m_clients, [clients = m_clients, bytes] { clients->send(bytes); }, Qt::QueuedConnection);
}

void EventHub::poll()
{
    AnalyticsDataProvider *provider = AnalyticsDataProvider::instance().data();
    if (!provider)
        return;
    if (!m_provider)
        m_provider = connect(provider, &AnalyticsDataProvider::responsePersons, this, &EventHub::receivePersons);
    provider->queryPersons();
}

void EventHub::receivePersons(std::vector<PersonInfo> persons, QSize)
{
    if (clientCount() == 0)
        return;
    for (StreamEvent &event : m_persons.update(persons, m_clock.elapsed()))
        publish(std::move(event));
}

void EventHub::receiveCameraHealth(CameraHealth health)
{
    if (clientCount() == 0 || health.state == m_cameraState)
        return;
    m_cameraState = health.state;
    publish({0, QStringLiteral("camera"), health.toJson()});
}

void EventHub::heartbeat() { sendToAll(": heartbeat\n\n"); }

void EventHub::clientLeft(QString address)
{
    --m_clientCount;
    if (--m_clientsByAddress[address] <= 0)
        m_clientsByAddress.remove(address);
    updateTimers();
}

void EventHub::updateTimers()
{
    const bool anyone = m_clientCount > 0;
    if (anyone && !m_pollTimer.isActive()) {
        m_pollTimer.start();
        m_heartbeatTimer.start();
    } else if (!anyone && m_pollTimer.isActive()) {
        m_pollTimer.stop();
        m_heartbeatTimer.stop();
        // Nobody watches: the next client starts from what is there then, with enter events for everyone. One
        // that resumes learns from the log that those it saw are gone, not what happened meanwhile.
        for (StreamEvent &event : m_persons.clear(m_clock.elapsed()))
            m_log.append(std::move(event));
    }
}
