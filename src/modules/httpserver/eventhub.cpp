#include "modules/httpserver/eventhub.h"

#include "common/logger.h"
#include "modules/httpserver/analyticsdataprovider.h"

#include <QTcpSocket>

namespace {
QPointer<EventHub> current;

const QByteArray streamHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                              "Access-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
} // namespace

EventHub::EventHub(const EventStreamSettings &settings, QObject *parent)
    : QObject(parent), m_settings(settings), m_log(settings.logCapacity), m_pollTimer(this), m_heartbeatTimer(this)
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
}

EventHub *EventHub::instance() { return current; }

bool EventHub::addClient(QTcpSocket *socket, const QByteArray &lastEventId)
{
    forgetGone();
    if (m_clients.size() >= m_settings.maxClients)
        return false;
    m_clients.append(socket);
    connect(socket, &QTcpSocket::disconnected, this, [this] { forgetGone(); });
    write(socket, streamHead);
    bool numeric = false;
    const qint64 lastId = lastEventId.toLongLong(&numeric);
    if (numeric) {
        QList<StreamEvent> missed;
        if (m_log.since(lastId, missed)) {
            for (const StreamEvent &event : qAsConst(missed))
                write(socket, event.toWire());
        } else {
            write(socket, StreamEvent{m_log.lastId(), QStringLiteral("reset"), {}}.toWire());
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
    if (clientCount() == 1)
        m_cameraState = camera.state;
    if (socket->state() == QAbstractSocket::ConnectedState)
        write(socket, StreamEvent{m_log.lastId(), QStringLiteral("camera"), camera.toJson()}.toWire());
    updateTimers();
    return true;
}

void EventHub::dropClient(QTcpSocket *socket, const char *why)
{
    LOG_VERBOSE(QStringLiteral("Event client dropped: ") + QLatin1String(why));
    m_clients.removeAll(socket);
    socket->abort();
    updateTimers();
}

int EventHub::clientCount() const
{
    int count = 0;
    for (const QPointer<QTcpSocket> &client : m_clients)
        count += client ? 1 : 0;
    return count;
}

void EventHub::publish(StreamEvent event)
{
    const QByteArray wire = m_log.append(std::move(event)).toWire();
    const QList<QPointer<QTcpSocket>> clients = m_clients;
    for (const QPointer<QTcpSocket> &client : clients) {
        if (client)
            write(client, wire);
    }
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

void EventHub::heartbeat()
{
    const QList<QPointer<QTcpSocket>> clients = m_clients;
    for (const QPointer<QTcpSocket> &client : clients) {
        if (client)
            write(client, ": heartbeat\n\n");
    }
}

void EventHub::write(QTcpSocket *socket, const QByteArray &bytes)
{
    // A client that does not read is not allowed to hold the others' memory, nor to slow anyone down.
    if (socket->bytesToWrite() + bytes.size() > m_settings.maxBufferedBytes)
        return dropClient(socket, "it does not read");
    socket->write(bytes);
}

void EventHub::forgetGone()
{
    m_clients.removeAll(QPointer<QTcpSocket>());
    for (auto it = m_clients.begin(); it != m_clients.end();) {
        if ((*it)->state() != QAbstractSocket::ConnectedState)
            it = m_clients.erase(it);
        else
            ++it;
    }
    updateTimers();
}

void EventHub::updateTimers()
{
    const bool anyone = !m_clients.isEmpty();
    if (anyone && !m_pollTimer.isActive()) {
        m_pollTimer.start();
        m_heartbeatTimer.start();
    } else if (!anyone && m_pollTimer.isActive()) {
        m_pollTimer.stop();
        m_heartbeatTimer.stop();
        // Nobody watches: the next client starts from what is there then, with enter events for everyone.
        m_persons = PersonEvents();
    }
}
