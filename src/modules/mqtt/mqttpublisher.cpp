/*
 * Keeps one MQTT connection to the broker named by configure() and publishes person events, camera
 * state, periodic figures and Home Assistant discovery under the device prefix. configure() stops
 * the old run and calls connectNow(); the connection's signals drive connectionUp() and
 * connectionFailed(), and the latter retries after doubling pauses. The poll timer asks for
 * persons, receivePersons() turns them into events through PersonEvents, and publishEvent() sends
 * them or queues them while disconnected. Sent events wait in m_inFlight until messagePublished()
 * matches their id; a failure or stop moves them back to the front of m_queue.
 */
#include "modules/mqtt/mqttpublisher.h"

#include "common/logger.h"
#include "modules/metrics/metrics.h"
#include "modules/mqtt/mqttconnection.h"
#include "modules/mqtt/mqttmessages.h"

#include <QDateTime>
#include <QUrl>

#include <algorithm>
namespace {
// Below the message ids the library gives out (1 to 65535): a place holder for an event handed over while
// the connection was already going.
constexpr int notSent = -1;
} // namespace

MqttPublisher::MqttPublisher(const MqttPublisherSettings &settings, QObject *parent)
    : QObject(parent), m_settings(settings), m_retryTimer(this), m_pollTimer(this), m_statsTimer(this)
{
    registerMetaTypes();
    // m_clock is the time base given to PersonEvents; m_started gives the uptime in the stats.
    m_clock.start();
    m_started.start();
    // Microseconds of the wall clock, like the local event stream's ids: a later run starts above this one.
    m_nextEventId = QDateTime::currentMSecsSinceEpoch() * 1000;
    // Single shot: scheduleRetry() starts it again with the next pause after each failure.
    m_retryTimer.setSingleShot(true);
    connect(&m_retryTimer, &QTimer::timeout, this, &MqttPublisher::connectNow);
    m_pollTimer.setInterval(settings.pollMs);
    connect(&m_pollTimer, &QTimer::timeout, this, &MqttPublisher::poll);
    m_statsTimer.setInterval(settings.statsMs);
    connect(&m_statsTimer, &QTimer::timeout, this, &MqttPublisher::publishStats);
}

MqttPublisher::~MqttPublisher() { shutdown(); }

// Types passed through queued calls to the slots must be registered; the constructor calls this as
// well.
void MqttPublisher::registerMetaTypes()
{
    CameraHealth::registerMetaType();
    qRegisterMetaType<MqttConfig>("MqttConfig");
    qRegisterMetaType<std::vector<PersonInfo>>("std::vector<PersonInfo>");
}

void MqttPublisher::configure(MqttConfig config, qint64 deviceId, QString deviceName, QString libraryVersion)
{
    const QString prefix = config.effectivePrefix(deviceId);
    const QString clientId = config.effectiveClientId(deviceId);
    const bool same = config == m_config && prefix == m_prefix && clientId == m_clientId && deviceName == m_deviceName;
    m_libraryVersion = libraryVersion;
    // An unchanged configuration returns early only if a connection object exists or the publisher
    // is off; otherwise it goes on, as when the device id was missing or the URL was refused
    // before any connection object was made.
    if (same && (m_connection || !config.enabled))
        return;
    // Switched off: the sensors leave Home Assistant too. Changed: they are sent anew under the new names.
    stop(!config.enabled || prefix != m_prefix || clientId != m_clientId);
    // Stored only after stop(), which still needs the old prefix and client id for the removal and
    // offline messages.
    m_config = config;
    m_prefix = prefix;
    m_clientId = clientId;
    m_deviceName = deviceName;
    if (!config.enabled)
        return;
    // The poll timer is not started, so no persons or events are gathered until a later
    // configure() supplies the id.
    if (prefix.isEmpty() || clientId.isEmpty()) {
        LOG_INFO(QStringLiteral("MQTT publisher waits for the device id to name its topics"));
        return;
    }
    LOG_INFO(QStringLiteral("MQTT publisher on: ") + endpoint() + QStringLiteral(" as ") + clientId +
             QStringLiteral(", topics ") + prefix + QStringLiteral("/..."));
    if (config.allowSelfSigned)
        LOG_WARNING(QStringLiteral("MQTT: the broker's certificate is not checked (self-signed allowed)"));
    // Reset so the first failure under the new setting is logged and the retries start from the
    // first pause.
    m_failuresInRow = 0;
    m_lastFailure.clear();
    m_pollTimer.start();
    connectNow();
}

QString MqttPublisher::endpoint() const
{
    // For log text only; the default ports match those in connectNow().
    const QUrl url(m_config.url);
    const bool tls = url.scheme() == QLatin1String("mqtts");
    return url.host() + QLatin1Char(':') + QString::number(url.port(tls ? 8883 : 1883));
}

void MqttPublisher::connectNow()
{
    // The retry timer may fire after the publisher was switched off or lost its names.
    if (!m_config.enabled || m_prefix.isEmpty())
        return;
    const QUrl url(m_config.url);
    const QString scheme = url.scheme();
    if ((scheme != QLatin1String("mqtt") && scheme != QLatin1String("mqtts")) || url.host().isEmpty()) {
        // Nothing to retry: it takes a new setting.
        reportFailure(QStringLiteral("MQTT broker URL is not mqtt://host:port or mqtts://host:port: ") + m_config.url);
        return;
    }
    MqttConnection::Options options;
    options.tls = scheme == QLatin1String("mqtts");
    options.host = url.host();
    options.port = url.port(options.tls ? 8883 : 1883);
    options.clientId = m_clientId;
    options.user = m_config.user;
    options.password = m_config.password;
    options.caFile = m_config.caFile;
    options.allowSelfSigned = m_config.allowSelfSigned;
    options.keepAliveS = m_config.keepAliveS;
    // The broker publishes offline here if the link drops without a clean close, so the sensors
    // show as unavailable.
    options.willTopic = MqttMessages::availabilityTopic(m_prefix);
    options.willPayload = MqttMessages::offline;

    // One connection object is made on first use and reused for every later attempt; its signals
    // are connected only then.
    if (!m_connection) {
        m_connection = new MqttConnection(this);
        connect(m_connection, &MqttConnection::connected, this, &MqttPublisher::connectionUp);
        connect(m_connection, &MqttConnection::failed, this, &MqttPublisher::connectionFailed);
        connect(m_connection, &MqttConnection::published, this, &MqttPublisher::messagePublished);
        connect(m_connection, &MqttConnection::message, this, &MqttPublisher::messageArrived);
    }
    QString error;
    // A refusal at open takes the same path as a later failure: requeue, log once and retry.
    if (!m_connection->open(options, error))
        connectionFailed(error);
}

void MqttPublisher::connectionUp()
{
    m_connected = true;
    m_failuresInRow = 0;
    // The first connection is not a reconnect: with m_connections at 0 nothing is counted.
    if (m_connections++ > 0)
        Metrics::countMqttReconnect();
    Metrics::setMqttConnected(true);
    if (!m_lastFailure.isEmpty())
        LOG_INFO(QStringLiteral("MQTT connected to ") + endpoint() + QStringLiteral(" again"));
    else
        LOG_INFO(QStringLiteral("MQTT connected to ") + endpoint());
    m_lastFailure.clear();

    const QString availability = MqttMessages::availabilityTopic(m_prefix);
    // Retained, so subscribers that come later still see online; the status subscription lets
    // messageArrived() resend discovery.
    m_connection->publish(availability, MqttMessages::online, 1, true);
    m_connection->subscribe(MqttMessages::homeAssistantStatus, 1);
    publishDiscovery();
    // Retained with the current value, since receiveCameraHealth() publishes only when the state
    // changes.
    m_connection->publish(MqttMessages::cameraTopic(m_prefix), MqttMessages::camera(m_camera), 1, true);
    publishStats();
    m_statsTimer.start();
    // What waited goes out in order, behind anything of the lost connection the broker had not taken.
    std::deque<Outgoing> waiting;
    // The swap empties m_queue before sending; sendEvent() appends each to m_inFlight behind what
    // is already there.
    waiting.swap(m_queue);
    for (const Outgoing &event : waiting)
        sendEvent(event);
    Metrics::setMqttQueued(0);
}

void MqttPublisher::connectionFailed(const QString &reason)
{
    // Chooses between a lost link and a failed attempt for the log text.
    const bool wasConnected = m_connected;
    m_connected = false;
    m_statsTimer.stop();
    Metrics::setMqttConnected(false);
    if (m_connection)
        m_connection->close();
    // Events the broker had not acknowledged go first when it comes back.
    for (auto it = m_inFlight.rbegin(); it != m_inFlight.rend(); ++it)
        m_queue.push_front(it->second);
    m_inFlight.clear();
    // Trimming after the requeue drops the oldest first: capacity 2 with a, b, c drops a.
    while (int(m_queue.size()) > m_settings.queueCapacity) {
        m_queue.pop_front();
        Metrics::countMqttEventsDropped(1);
    }
    Metrics::setMqttQueued(int(m_queue.size()));
    reportFailure(
        (wasConnected ? QStringLiteral("MQTT connection to ") : QStringLiteral("MQTT could not connect to ")) +
        endpoint() + QStringLiteral(": ") + reason + QStringLiteral("; trying again"));
    scheduleRetry();
}

void MqttPublisher::scheduleRetry()
{
    // 1, 2, 4, ... times the first pause, up to the cap.
    const int doublings = qMin(m_failuresInRow++, 20);
    // The post-increment gives the first failure no doubling. With 1000 and 60000: 1000, 2000,
    // 4000, ..., 32000, then 60000 from the seventh failure on (1000 << 6 = 64000). Capping the
    // shift at 20 keeps it far from overflowing.
    const qint64 pause = qMin<qint64>(qint64(m_settings.retryFirstMs) << doublings, m_settings.retryMaxMs);
    m_retryTimer.start(int(pause));
}

void MqttPublisher::reportFailure(const QString &text)
{
    // One line for an outage, not one per attempt; a new reason is told.
    if (text == m_lastFailure)
        return;
    // connectionUp() and configure() clear this, so the same reason is logged again after a
    // success.
    m_lastFailure = text;
    LOG_WARNING(text);
}

void MqttPublisher::messagePublished(int messageId)
{
    // Only the first entry with the id is removed; an id with no entry is ignored, and notSent
    // entries never match because library ids start at 1.
    for (auto it = m_inFlight.begin(); it != m_inFlight.end(); ++it) {
        if (it->first == messageId) {
            m_inFlight.erase(it);
            Metrics::countMqttEventPublished();
            return;
        }
    }
}

void MqttPublisher::messageArrived(const QString &topic, const QByteArray &payload)
{
    // Only while connected, since publishDiscovery() uses m_connection unchecked; trimming lets
    // "online" with trailing whitespace match.
    if (topic == MqttMessages::homeAssistantStatus && payload.trimmed() == MqttMessages::online && m_connected) {
        LOG_INFO(QStringLiteral("MQTT: Home Assistant started; discovery sent again"));
        publishDiscovery();
        publishStats();
    }
}

void MqttPublisher::poll() { emit personsRequest(); }

void MqttPublisher::receivePersons(std::vector<PersonInfo> persons, QSize)
{
    // Ignored while off or waiting for names, so no events build up then.
    if (!m_config.enabled || m_prefix.isEmpty())
        return;
    // These counts go out with the next stats; the events come from PersonEvents comparing this
    // list with the last one at m_clock's time.
    m_personsNow = int(persons.size());
    m_attentiveNow =
        int(std::count_if(persons.begin(), persons.end(), [](const PersonInfo &p) { return p.attentive; }));
    for (const StreamEvent &event : m_persons.update(persons, m_clock.elapsed()))
        publishEvent(event);
}

// Goes through receivePersons() so the leave events take the usual send-or-queue path.
void MqttPublisher::analyticsStopped() { receivePersons({}, {}); }

void MqttPublisher::receiveCameraHealth(CameraHealth health)
{
    // Only a changed state is published; m_camera is kept even while disconnected and its fps
    // feeds the stats, and connectionUp() sends the state.
    const bool changed = health.state != m_camera.state;
    m_camera = health;
    if (changed && m_connected)
        m_connection->publish(MqttMessages::cameraTopic(m_prefix), MqttMessages::camera(health), 1, true);
}

void MqttPublisher::publishEvent(const StreamEvent &event)
{
    // The id is taken when the event happens, not when it is sent, so queued events keep their
    // order and ids.
    const Outgoing outgoing{MqttMessages::eventsTopic(m_prefix),
                            MqttMessages::event(m_nextEventId++, event.type, event.data)};
    if (m_connected) {
        sendEvent(outgoing);
        return;
    }
    // One past the capacity drops the oldest queued event.
    m_queue.push_back(outgoing);
    if (int(m_queue.size()) > m_settings.queueCapacity) {
        m_queue.pop_front();
        Metrics::countMqttEventsDropped(1);
    }
    Metrics::setMqttQueued(int(m_queue.size()));
}

void MqttPublisher::sendEvent(const Outgoing &event)
{
    // Events go with QoS 1 and are not retained.
    const int id = m_connection->publish(event.topic, event.payload, 1, false);
    // One the library would not take is kept like one the broker has not acknowledged: the failure that
    // follows puts it back in the queue.
    m_inFlight.emplace_back(id < 0 ? notSent : id, event);
}

void MqttPublisher::publishStats()
{
    if (!m_connected)
        return;
    MqttMessages::Stats stats;
    stats.persons = m_personsNow;
    stats.attentive = m_attentiveNow;
    stats.fps = m_camera.fps;
    stats.libraryVersion = m_libraryVersion;
    // Whole seconds: 65432 ms gives 65.
    stats.uptimeS = m_started.elapsed() / 1000;
    // Connections beyond the first: three connections give two reconnects.
    stats.reconnects = m_connections > 0 ? m_connections - 1 : 0;
    // QoS 0, not retained: a lost figure is simply replaced by the next one.
    m_connection->publish(MqttMessages::statsTopic(m_prefix), MqttMessages::stats(stats), 0, false);
}

void MqttPublisher::publishDiscovery()
{
    // Retained, so Home Assistant also finds the configs when it subscribes later.
    for (const MqttMessages::Discovery &config : MqttMessages::discovery(m_prefix, m_clientId, m_deviceName))
        m_connection->publish(config.topic, config.payload, 1, true);
}

void MqttPublisher::removeDiscovery()
{
    // An empty retained message removes the entity from Home Assistant and the broker's store.
    for (const MqttMessages::Discovery &config : MqttMessages::discovery(m_prefix, m_clientId, m_deviceName))
        m_connection->publish(config.topic, {}, 1, true);
}

void MqttPublisher::stop(bool removeSensors)
{
    m_retryTimer.stop();
    m_pollTimer.stop();
    m_statsTimer.stop();
    // Removal and offline are sent only while connected and before close(); the will is not
    // published on a clean close.
    if (m_connection && m_connected) {
        if (removeSensors)
            removeDiscovery();
        m_connection->publish(MqttMessages::availabilityTopic(m_prefix), MqttMessages::offline, 1, true);
    }
    if (m_connection)
        m_connection->close();
    if (m_connected)
        LOG_INFO(QStringLiteral("MQTT disconnected from ") + endpoint());
    m_connected = false;
    Metrics::setMqttConnected(false);
    // Unacknowledged events return to the front of the queue in order, as in connectionFailed().
    for (auto it = m_inFlight.rbegin(); it != m_inFlight.rend(); ++it)
        m_queue.push_front(it->second);
    m_inFlight.clear();
    // Events of a publisher that is off or goes elsewhere are not kept for it.
    if (!m_config.enabled || removeSensors) {
        m_queue.clear();
        // A fresh PersonEvents replaces the one that followed the old run.
        m_persons = PersonEvents();
    }
    Metrics::setMqttQueued(int(m_queue.size()));
}

// Keeps the sensors in Home Assistant; only the availability goes to offline.
void MqttPublisher::shutdown() { stop(false); }
