/*
 * Runs the device protocol over WebSocket: each accepted socket becomes a DeviceSession whose
 * parsed messages come back here to be routed by type. Device requests are answered, and
 * Registration, Login and Version answers are tracked per session until the device confirms them.
 * Server commands from the API or the heartbeat timer get fresh ids, are tracked as open commands
 * with a timeout, and their answers or expiries are stored in the DeviceStore. Registrations
 * without an approved PIN wait in m_pending until approvePin answers them.
 */
#include "protocolserver.h"

#include "devicesession.h"

#include <QDir>
#include <QFile>
#include <QWebSocket>
#include <QWebSocketServer>

namespace {

// Server ids start well away from the device's own small ids so the two are easy to tell apart in logs.
constexpr qint64 kFirstServerId = 100000;

// ' ab12 ' and 'AB12' name the same registration.
QString normalisedPin(const QString &pin) { return pin.trimmed().toUpper(); }

} // namespace

ProtocolServer::ProtocolServer(DeviceStore *store, const Settings &settings, QObject *parent)
    : QObject(parent), m_store(store), m_settings(settings)
{
    // Server ids continue after the highest one the store reports, or start above 100000 when that
    // is lower.
    m_lastServerId = qMax(kFirstServerId, m_store->maxServerId());
    connect(&m_heartbeatTimer, &QTimer::timeout, this, &ProtocolServer::sendHeartbeats);
}

// Disconnecting first keeps each session's closed signal from reaching onClosed during teardown.
ProtocolServer::~ProtocolServer()
{
    // Sessions own their sockets; close them before the server object goes.
    for (DeviceSession *session : qAsConst(m_sessions))
        session->disconnect(this);
    qDeleteAll(m_sessions);
}

// HeartBeat is left out because only the timer sends it.
const QStringList &ProtocolServer::commandsForApi()
{
    static const QStringList names{QStringLiteral("Image"),   QStringLiteral("Logcat"), QStringLiteral("Settings"),
                                   QStringLiteral("Restart"), QStringLiteral("Freeze"), QStringLiteral("Unfreeze"),
                                   QStringLiteral("Config")};
    return names;
}

// The WebSocket server is created only here, so port() reports 0 before listen; heartbeats run
// only with a positive interval.
bool ProtocolServer::listen(const QHostAddress &address, quint16 port, QString *error)
{
    m_server = new QWebSocketServer(QStringLiteral("kestrelon-devserver"), QWebSocketServer::NonSecureMode, this);
    if (!m_server->listen(address, port)) {
        *error = m_server->errorString();
        return false;
    }
    connect(m_server, &QWebSocketServer::newConnection, this, &ProtocolServer::onNewConnection);
    connect(m_server, &QWebSocketServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        qWarning("protocol: accept failed: %s", qPrintable(m_server->errorString()));
    });
    if (m_settings.heartbeatIntervalMs > 0)
        m_heartbeatTimer.start(m_settings.heartbeatIntervalMs);
    return true;
}

quint16 ProtocolServer::port() const { return m_server ? m_server->serverPort() : 0; }

void ProtocolServer::onNewConnection()
{
    while (QWebSocket *socket = m_server->nextPendingConnection()) {
        auto *session = new DeviceSession(socket, m_nextConnectionId++, m_settings.floodLimitPerSecond, this);
        connect(session, &DeviceSession::messageReceived, this, &ProtocolServer::onMessage);
        connect(session, &DeviceSession::closed, this, &ProtocolServer::onClosed);
        m_sessions.append(session);
    }
}

// Forgets the session and any registration it left waiting, and writes a bound device's record
// back. Deletion is deferred because the session is emitting the signal that led here.
void ProtocolServer::onClosed(DeviceSession *session)
{
    m_sessions.removeAll(session);
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->session == session)
            it = m_pending.erase(it);
        else
            ++it;
    }
    if (session->deviceId() > 0) {
        if (auto record = m_store->device(session->deviceId()))
            m_store->updateDevice(*record);
    }
    session->deleteLater();
}

void ProtocolServer::onMessage(DeviceSession *session, const QJsonObject &message, const Protocol::Envelope &envelope)
{
    // Any message from a bound session refreshes its last-seen time before routing.
    if (session->deviceId() > 0)
        m_store->touch(session->deviceId(), QDateTime::currentDateTimeUtc());

    // Confirm answers a Response this server sent; Response and Error answer a command the server
    // opened.
    if (envelope.type == Protocol::Request)
        handleRequest(session, message, envelope);
    else if (envelope.type == Protocol::Confirm)
        handleConfirm(session, envelope);
    else if (envelope.type == Protocol::Response || envelope.type == Protocol::Error)
        handleAnswer(session, message, envelope);
    else
        session->sendError(envelope.id, envelope.command, Protocol::CommandFailed,
                           QStringLiteral("Unknown message type '") + envelope.type + QStringLiteral("'"));
}

void ProtocolServer::handleRequest(DeviceSession *session, const QJsonObject &message,
                                   const Protocol::Envelope &envelope)
{
    if (envelope.command == QLatin1String("Registration")) {
        handleRegistration(session, message, envelope);
    } else if (envelope.command == QLatin1String("Login")) {
        handleLogin(session, message, envelope);
    } else if (envelope.command == QLatin1String("Version")) {
        handleVersion(session, envelope);
    } else if (envelope.command == QLatin1String("HeartBeat")) {
        // The device does not confirm a heartbeat answer.
        session->send(Protocol::makeHeader(envelope.id, Protocol::Response, envelope.command));
    } else {
        session->sendError(envelope.id, envelope.command, Protocol::CommandFailed,
                           QStringLiteral("Unknown command '") + envelope.command + QStringLiteral("'"));
    }
}

// Three outcomes: the same unconfirmed active record again, a new device for a PIN approved in
// advance, or a wait for approval.
void ProtocolServer::handleRegistration(DeviceSession *session, const QJsonObject &message,
                                        const Protocol::Envelope &envelope)
{
    const QJsonValue pinValue = message.value(QStringLiteral("PIN"));
    const QString pin = normalisedPin(pinValue.toString());
    if (!pinValue.isString() || pin.isEmpty()) {
        session->sendError(envelope.id, envelope.command, Protocol::CommandFailed,
                           QStringLiteral("Missing field 'PIN'"));
        return;
    }
    // A device that lost our answer asks again with a new id: give it the same record.
    const auto existing = m_store->deviceByPin(pin);
    if (existing && !existing->confirmed && existing->state == QLatin1String("active")) {
        answerRegistration(session, envelope.id, *existing);
        return;
    }
    // An approval made ahead of time turns straight into a new device under the approved name.
    if (const auto name = m_store->takeApprovedPin(pin)) {
        answerRegistration(session, envelope.id, m_store->createDevice(pin, *name));
        return;
    }
    // A repeated wait replaces the earlier entry, so the newest session and request id get the
    // later answer.
    const bool resent = m_pending.contains(pin);
    m_pending.insert(pin, PendingRegistration{session, envelope.id});
    qInfo("[%s] registration with PIN %s waits for approval%s", qPrintable(session->label()), qPrintable(pin),
          resent ? " (resent)" : "");
}

// The session is bound before the Response goes out; the Confirm that follows sets the record's
// confirmed flag.
void ProtocolServer::answerRegistration(DeviceSession *session, qint64 requestId, DeviceRecord record)
{
    bindSession(session, record.id);
    QJsonObject response = Protocol::makeHeader(requestId, Protocol::Response, QStringLiteral("Registration"));
    response.insert(QStringLiteral("DeviceName"), record.name);
    response.insert(QStringLiteral("AnalyticsKey"), record.key);
    response.insert(QStringLiteral("AnalyticsId"), record.id);
    session->awaitingConfirm().insert(requestId, QStringLiteral("Registration"));
    session->send(response);
}

// An unknown key counts as a deleted device; any state other than the four listed lets the login
// through. A refused login also unbinds the session.
void ProtocolServer::handleLogin(DeviceSession *session, const QJsonObject &message, const Protocol::Envelope &envelope)
{
    const QJsonValue keyValue = message.value(QStringLiteral("AnalyticsKey"));
    if (!keyValue.isString()) {
        session->sendError(envelope.id, envelope.command, Protocol::CommandFailed,
                           QStringLiteral("Missing field 'AnalyticsKey'"));
        return;
    }
    const auto record = m_store->deviceByKey(keyValue.toString());
    int code = 0;
    QString text;
    if (!record || record->state == QLatin1String("deleted")) {
        code = Protocol::DeviceDoesNotExist;
        text = QStringLiteral("Device does not exist");
    } else if (record->state == QLatin1String("removed")) {
        code = Protocol::DeviceHasBeenRemoved;
        text = QStringLiteral("Device has been removed");
    } else if (record->state == QLatin1String("unlinked")) {
        code = Protocol::DeviceHasBeenUnlinked;
        text = QStringLiteral("Device has been unlinked");
    } else if (record->state == QLatin1String("notpaid")) {
        code = Protocol::DeviceDoesNotPaid;
        text = QStringLiteral("Device is not paid");
    }
    if (code != 0) {
        session->setDeviceId(0);
        session->sendError(envelope.id, envelope.command, code, text);
        return;
    }
    bindSession(session, record->id);
    QJsonObject response = Protocol::makeHeader(envelope.id, Protocol::Response, envelope.command);
    response.insert(QStringLiteral("DeviceName"), record->name);
    // Frozen is sent as 1 or 0, not as a JSON boolean.
    response.insert(QStringLiteral("Frozen"), record->frozen ? 1 : 0);
    response.insert(QStringLiteral("AnalyticsId"), record->id);
    session->awaitingConfirm().insert(envelope.id, envelope.command);
    session->send(response);
}

void ProtocolServer::handleVersion(DeviceSession *session, const Protocol::Envelope &envelope)
{
    // Only a session bound by Login or Registration may ask; Url is only sent when one is
    // configured.
    if (session->deviceId() <= 0) {
        session->sendError(envelope.id, envelope.command, Protocol::DeviceNotAuthorized,
                           QStringLiteral("Device is not authorized"));
        return;
    }
    const LibraryOffer offer = m_store->library();
    if (offer.version.isEmpty()) {
        session->sendError(envelope.id, envelope.command, Protocol::CommandFailed,
                           QStringLiteral("No library version is configured"));
        return;
    }
    QJsonObject response = Protocol::makeHeader(envelope.id, Protocol::Response, envelope.command);
    response.insert(QStringLiteral("Version"), offer.version);
    if (!offer.url.isEmpty())
        response.insert(QStringLiteral("Url"), offer.url);
    session->awaitingConfirm().insert(envelope.id, envelope.command);
    session->send(response);
}

void ProtocolServer::handleConfirm(DeviceSession *session, const Protocol::Envelope &envelope)
{
    // Both the id and the command must match a Response still waiting for its Confirm.
    const auto it = session->awaitingConfirm().find(envelope.id);
    if (it == session->awaitingConfirm().end() || *it != envelope.command) {
        qWarning("[%s] <- dropped: Confirm for id %lld that waits for none", qPrintable(session->label()), envelope.id);
        return;
    }
    session->awaitingConfirm().erase(it);
    if (envelope.command == QLatin1String("Registration") && session->deviceId() > 0) {
        if (auto record = m_store->device(session->deviceId())) {
            record->confirmed = true;
            m_store->updateDevice(*record);
            qInfo("[%s] registration confirmed", qPrintable(session->label()));
        }
    }
}

// The answer time runs from when the command opened. HeartBeat answers only close the command;
// others are confirmed to the device and, for a bound session, stored with their fields and
// answerMs.
void ProtocolServer::handleAnswer(DeviceSession *session, const QJsonObject &message,
                                  const Protocol::Envelope &envelope)
{
    const auto it = session->openCommands().find(envelope.id);
    if (it == session->openCommands().end() || it->command != envelope.command) {
        qWarning("[%s] <- dropped: %s for id %lld that is no open server command", qPrintable(session->label()),
                 qPrintable(envelope.type), envelope.id);
        return;
    }
    const double answerMs = double(it->clock.nsecsElapsed()) / 1e6;
    session->openCommands().erase(it);
    if (envelope.command == QLatin1String("HeartBeat"))
        return;
    session->send(Protocol::makeHeader(envelope.id, Protocol::Confirm, envelope.command));
    if (session->deviceId() <= 0)
        return;
    CommandResult result;
    result.deviceId = session->deviceId();
    result.serverId = envelope.id;
    result.command = envelope.command;
    result.type = envelope.type;
    result.fields = storedFields(result.deviceId, result.serverId, envelope.command, Protocol::fieldsOf(message));
    result.fields.insert(QStringLiteral("answerMs"), answerMs);
    result.received = QDateTime::currentDateTimeUtc();
    m_store->addResult(result);
}

// Image answers lose their Base64 ImageString: a JPEG, starting with bytes FF D8, is saved as
// deviceId-serverId.jpg, e.g. 7-100003.jpg, and recorded by name and size; otherwise imageError
// says why. Logcat answers keep Log and gain the decoded text as log.
QJsonObject ProtocolServer::storedFields(qint64 deviceId, qint64 serverId, const QString &command,
                                         const QJsonObject &fields)
{
    QJsonObject stored = fields;
    if (command == QLatin1String("Image") && fields.value(QStringLiteral("ImageString")).isString()) {
        stored.remove(QStringLiteral("ImageString"));
        const auto decoded = QByteArray::fromBase64Encoding(
            fields.value(QStringLiteral("ImageString")).toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) {
            stored.insert(QStringLiteral("imageError"), QStringLiteral("ImageString is not Base64"));
        } else if (decoded.decoded.isEmpty()) {
            stored.insert(QStringLiteral("imageError"), QStringLiteral("empty image"));
        } else if (!decoded.decoded.startsWith("\xFF\xD8")) {
            stored.insert(QStringLiteral("imageError"), QStringLiteral("image is not a JPEG"));
        } else {
            const QString name =
                QString::number(deviceId) + QLatin1Char('-') + QString::number(serverId) + QStringLiteral(".jpg");
            QDir().mkpath(m_settings.screenshotDir);
            QFile file(QDir(m_settings.screenshotDir).filePath(name));
            // A short write fails the same way as an open failure.
            if (file.open(QIODevice::WriteOnly) && file.write(decoded.decoded) == decoded.decoded.size()) {
                stored.insert(QStringLiteral("imageFile"), name);
                stored.insert(QStringLiteral("imageBytes"), decoded.decoded.size());
            } else {
                stored.insert(QStringLiteral("imageError"), QString(QStringLiteral("cannot store ") + file.fileName()));
            }
        }
    }
    if (command == QLatin1String("Logcat") && fields.value(QStringLiteral("Log")).isString()) {
        const auto decoded = QByteArray::fromBase64Encoding(fields.value(QStringLiteral("Log")).toString().toLatin1(),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        if (decoded)
            stored.insert(QStringLiteral("log"), QString::fromLocal8Bit(decoded.decoded));
        else
            stored.insert(QStringLiteral("logError"), QStringLiteral("Log is not Base64"));
    }
    return stored;
}

// Closes any other session bound to this device, so a device has at most one bound session, then
// binds this one and stamps lastSeen.
void ProtocolServer::bindSession(DeviceSession *session, qint64 deviceId)
{
    for (DeviceSession *other : qAsConst(m_sessions)) {
        if (other != session && other->deviceId() == deviceId) {
            other->close(QStringLiteral("replaced by a newer connection of the same device"));
            other->setDeviceId(0);
        }
    }
    session->setDeviceId(deviceId);
    if (auto record = m_store->device(deviceId)) {
        record->lastSeen = QDateTime::currentDateTimeUtc();
        m_store->updateDevice(*record);
    }
}

// With a waiting session for the PIN, the device is created and answered right away; otherwise the
// approval is stored for a later registration. answered and deviceId are only set in the first
// case.
ProtocolServer::ApproveResult ProtocolServer::approvePin(const QString &rawPin, const QString &name)
{
    const QString pin = normalisedPin(rawPin);
    ApproveResult result;
    const auto it = m_pending.find(pin);
    if (it != m_pending.end() && it->session) {
        const PendingRegistration pending = *it;
        m_pending.erase(it);
        const DeviceRecord record = m_store->createDevice(pin, name);
        qInfo("portal: PIN %s approved, device %lld answers the waiting registration", qPrintable(pin), record.id);
        answerRegistration(pending.session, pending.requestId, record);
        result.answered = true;
        result.deviceId = record.id;
        return result;
    }
    m_store->approvePin(pin, name);
    qInfo("portal: PIN %s approved ahead of its registration", qPrintable(pin));
    return result;
}

// Lists only PINs whose waiting session is still set.
QStringList ProtocolServer::pendingPins() const
{
    QStringList pins;
    for (auto it = m_pending.cbegin(); it != m_pending.cend(); ++it) {
        if (it->session)
            pins.append(it.key());
    }
    return pins;
}

DeviceSession *ProtocolServer::sessionOf(qint64 deviceId) const
{
    for (DeviceSession *session : m_sessions) {
        if (session->deviceId() == deviceId)
            return session;
    }
    return nullptr;
}

bool ProtocolServer::isConnected(qint64 deviceId) const { return sessionOf(deviceId) != nullptr; }

qint64 ProtocolServer::nextServerId() { return ++m_lastServerId; }

// Returns the new server id, or 0 with error set for an unknown command or an unconnected device.
// Envelope keys overwrite any id, type or command in fields, and Freeze and Unfreeze update the
// stored flag before the device answers.
qint64 ProtocolServer::sendCommand(qint64 deviceId, const QString &command, const QJsonObject &fields, QString *error)
{
    if (!commandsForApi().contains(command)) {
        *error = QStringLiteral("unknown command '") + command + QStringLiteral("'");
        return 0;
    }
    DeviceSession *session = sessionOf(deviceId);
    if (!session) {
        *error = QStringLiteral("device is not connected");
        return 0;
    }
    const qint64 id = nextServerId();
    QJsonObject message = fields;
    const QJsonObject header = Protocol::makeHeader(id, Protocol::Request, command);
    for (auto it = header.begin(); it != header.end(); ++it)
        message.insert(it.key(), it.value());
    openCommand(session, id, command);
    if (command == QLatin1String("Freeze") || command == QLatin1String("Unfreeze")) {
        if (auto record = m_store->device(deviceId)) {
            record->frozen = command == QLatin1String("Freeze");
            m_store->updateDevice(*record);
        }
    }
    session->send(message);
    return id;
}

bool ProtocolServer::disconnectDevice(qint64 deviceId, const QString &reason)
{
    DeviceSession *session = sessionOf(deviceId);
    if (!session)
        return false;
    session->close(reason);
    return true;
}

// The timeout timer uses the session as context, so it does not fire once the session is deleted.
void ProtocolServer::openCommand(DeviceSession *session, qint64 id, const QString &command)
{
    DeviceSession::OpenCommand open{command, QDateTime::currentDateTimeUtc(), {}};
    open.clock.start();
    session->openCommands().insert(id, open);
    // Each command expires on its own clock, whether or not heartbeats run.
    QTimer::singleShot(m_settings.commandTimeoutMs, session, [this, session, id] { expireCommand(session, id); });
}

// Does nothing if an answer already closed the command; otherwise, unless it was a HeartBeat or
// the session is unbound, it is stored as an Expired result without fields.
void ProtocolServer::expireCommand(DeviceSession *session, qint64 id)
{
    const auto it = session->openCommands().find(id);
    if (it == session->openCommands().end())
        return;
    const QString command = it->command;
    session->openCommands().erase(it);
    qInfo("[%s] %s %lld got no answer in time", qPrintable(session->label()), qPrintable(command), id);
    if (command == QLatin1String("HeartBeat") || session->deviceId() <= 0)
        return;
    CommandResult result;
    result.deviceId = session->deviceId();
    result.serverId = id;
    result.command = command;
    result.type = QStringLiteral("Expired");
    result.received = QDateTime::currentDateTimeUtc();
    m_store->addResult(result);
}

// Every session, bound or not, gets its own HeartBeat id and timeout; then the store writes out
// last-seen times.
void ProtocolServer::sendHeartbeats()
{
    for (DeviceSession *session : qAsConst(m_sessions)) {
        const qint64 id = nextServerId();
        openCommand(session, id, QStringLiteral("HeartBeat"));
        session->send(Protocol::makeHeader(id, Protocol::Request, QStringLiteral("HeartBeat")));
    }
    m_store->flushLastSeen();
}
