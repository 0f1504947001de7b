/*
 * Routes JSON messages between the WebSocket transport and Command objects, keeping open exchanges
 * in two id-keyed tables: one for commands the device starts and one for requests the server
 * starts. Client commands get ids from a counter, are stored, armed with an answer time-out and
 * handed their body to send. Incoming messages are checked for shape and matched by type and name
 * to one table, then passed to the stored command or, for a new server request, to a freshly built
 * one. A command leaves its table by emitting finished. Time-outs either resend a client command
 * under a new id or drop a server command.
 */
#include "modules/commandmanager/commandmanager.h"

#include "common/constants.h"
#include "common/logger.h"
#include "modules/commands/clientrequestonly.h"
#include "modules/commands/heartbeat.h"
#include "modules/commands/serverrequestonly.h"
#include "modules/metrics/metrics.h"
#include "modules/websocket/websocketclient.h"
#include "platform/platform.h"

#include <QTimer>
#include <QWeakPointer>

namespace {
const QString nameRegistration = QStringLiteral("Registration");
const QString nameLogin = QStringLiteral("Login");
const QString nameVersion = QStringLiteral("Version");
const QString nameHeartBeat = QStringLiteral("HeartBeat");
} // namespace

CommandManager::CommandManager(QSharedPointer<WebSocketClient> transport, QObject *parent, CommandTimeouts timeouts)
    : QObject(parent), m_transport(std::move(transport)), m_timeouts(timeouts)
{
    LOG_TRACE();
    // A queued connection runs processMessage later from the event loop rather than inside the
    // transport's emit, with the message copied into the queued event.
    connect(m_transport.data(), &WebSocketClient::recive, this, &CommandManager::processMessage, Qt::QueuedConnection);
}

CommandManager::~CommandManager() { LOG_TRACE(); }

void CommandManager::heartBeat() { startClientCommand(nameHeartBeat, {}); }

void CommandManager::registration(const QString &PIN)
{
    startClientCommand(nameRegistration, {{QStringLiteral("PIN"), PIN}, {QStringLiteral("ClientInfo"), clientInfo()}});
}

void CommandManager::login(const QString &key, const QString &PIN)
{
    startClientCommand(nameLogin, {{QStringLiteral("PIN"), PIN},
                                   {QStringLiteral("AnalyticsKey"), key},
                                   {QStringLiteral("ClientInfo"), clientInfo()}});
}

void CommandManager::version() { startClientCommand(nameVersion, {}); }

QJsonObject CommandManager::clientInfo() const
{
    return {{QStringLiteral("Version"), Constants::applicationVersion},
            {QStringLiteral("Platform"), Platform::platformName()}};
}

QSharedPointer<Command> CommandManager::createClientCommand(const QString &name, int64_t id)
{
    if (name == nameRegistration)
        return QSharedPointer<Command>(new Registration(id, ClientRequestOnly::Created, this));
    if (name == nameLogin)
        return QSharedPointer<Command>(new Login(id, ClientRequestOnly::Created, this));
    if (name == nameVersion)
        return QSharedPointer<Command>(new Version(id, ClientRequestOnly::Created, this));
    // Any name other than the three above yields a HeartBeat, which is built with its own initial
    // state rather than ClientRequestOnly::Created.
    return QSharedPointer<Command>(new HeartBeat(id, 1, this));
}

QSharedPointer<Command> CommandManager::createServerCommand(const QString &name, int64_t id)
{
    // Every server command starts in RequestReceived, because the request that creates it is
    // already in hand.
    const int state = ServerRequestOnly::RequestReceived;
    if (name == QLatin1String("Freeze"))
        return QSharedPointer<Command>(new Freeze(id, state, this));
    if (name == QLatin1String("Unfreeze"))
        return QSharedPointer<Command>(new Unfreeze(id, state, this));
    if (name == QLatin1String("Restart"))
        return QSharedPointer<Command>(new Restart(id, state, this));
    if (name == QLatin1String("Settings"))
        return QSharedPointer<Command>(new Settings(id, state, this));
    if (name == QLatin1String("Config"))
        return QSharedPointer<Command>(new ConfigServerRequest(id, state, this));
    if (name == nameHeartBeat)
        return QSharedPointer<Command>(new HeartBeat(id, state, this));
    if (name == QLatin1String("Image"))
        return QSharedPointer<Command>(new Image(id, state, this));
    if (name == QLatin1String("Logcat"))
        return QSharedPointer<Command>(new Logcat(id, state, this));
    // An unknown name gives a null pointer, which processMessage logs and drops.
    return {};
}

void CommandManager::startClientCommand(const QString &name, const QJsonObject &body)
{
    // Ids come from a per-manager counter, so each started command gets a new one, resends
    // included.
    const QSharedPointer<Command> command = createClientCommand(name, m_nextId++);
    // The table entry exists before handleMessage sends the request, so a response routed by id
    // always finds the command.
    m_clientCommands[command->id()] = command;
    // The lambda holds a strong reference and the body. The command therefore outlives its table
    // entry until the timer fires or the manager is destroyed, and the body is reused for a
    // resend.
    armTimeout(m_timeouts.clientAnswerMs, [this, command, body] { clientAnswerTimeout(command, body); });
    connect(command.data(), &Command::finished, this, &CommandManager::finishClientCommand);
    command->handleMessage(body);
}

// Owned by the manager, so a pending time-out and the command it holds go away with the manager (a
// QTimer::singleShot would keep both until it fires).
void CommandManager::armTimeout(int intervalMs, std::function<void()> onTimeout)
{
    auto *timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [timer, onTimeout = std::move(onTimeout)] {
        // deleteLater defers destruction until control returns to the event loop, so the lambda
        // and its captures stay valid while onTimeout runs.
        timer->deleteLater();
        onTimeout();
    });
    timer->start(intervalMs);
}

void CommandManager::clientAnswerTimeout(const QSharedPointer<Command> &command, const QJsonObject &body)
{
    // While the link is down, nothing is resent and the table entry is left as it is.
    if (!m_transport->isConnected()) {
        LOG_WARNING("Socket is not connected. No resend commnad");
        return;
    }
    // A false result means the command has already finished or been erased, so the time-out has
    // nothing left to do.
    if (!finishClientCommand(command->id()))
        return;
    const QString name = command->name();
    // Only Registration, Login and Version are resent, each under a new id with the original body;
    // an unanswered HeartBeat is just dropped.
    if (name == nameRegistration || name == nameLogin || name == nameVersion) {
        LOG_DEBUG_HERE(QStringLiteral("Resend command ") + name);
        startClientCommand(name, body);
    } else {
        LOG_DEBUG_HERE(QStringLiteral("Command failed but no resend ") + name);
    }
}

bool CommandManager::cancelServerCommand(int64_t id)
{
    const auto it = m_serverCommands.find(id);
    if (it == m_serverCommands.end())
        return false;
    // Not answered in time: the server hears nothing, so it counts as failed.
    if (it->second->state() != ServerRequestOnly::AnswerSent)
        Metrics::countServerCommand(it->second->name(), true);
    m_serverCommands.erase(it);
    LOG_VERBOSE(QStringLiteral("Server command with id=") + QString::number(id) +
                QStringLiteral(" cancaled by timeout"));
    return true;
}

bool CommandManager::finishServerCommand(int64_t id)
{
    LOG_DEBUG("Finish server command");
    return finishCommand(id, m_serverCommands);
}

bool CommandManager::finishClientCommand(int64_t id)
{
    LOG_DEBUG("Finished client command");
    return finishCommand(id, m_clientCommands);
}

bool CommandManager::finishCommand(int64_t id, CommandTable &commands)
{
    // std::map::erase by key returns the number removed (0 or 1), so an unknown or already
    // finished id gives false.
    if (commands.erase(id) == 0)
        return false;
    LOG_DEBUG(QStringLiteral("Finished command with id=") + QString::number(id));
    return true;
}

void CommandManager::clearCommands()
{
    m_serverCommands.clear();
    m_clientCommands.clear();
}

void CommandManager::error(const QJsonObject &msg)
{
    // A missing or non-numeric Code reads as 0.
    const int code = msg.value(Protocol::keyCode).toInt();
    switch (code) {
    case ErrorCode::DeviceDoesNotExist:
        emit deviceDoesNotExists();
        break;
    case ErrorCode::DeviceHasBeenRemoved:
        emit deviceHasBeenRemoved();
        break;
    case ErrorCode::DeviceHasBeenUnlinked:
        emit deviceHasBeenUnlinked();
        break;
    case ErrorCode::DeviceDoesNotPaid:
        emit deviceDoesNotPaid();
        break;
    case ErrorCode::DeviceNotAuthorized:
        emit deviceNotAuthorized(msg.value(Protocol::keyCommand).toString());
        break;
    default:
        // Codes without their own signal go out as commonError, together with the message's Error
        // text.
        emit commonError(msg.value(Protocol::keyError).toString(), static_cast<ErrorCode::Code>(code));
        break;
    }
}

void CommandManager::processMessage(const QJsonObject &msg)
{
    const QJsonValue typeValue = msg.value(Protocol::keyType);
    const QJsonValue commandValue = msg.value(Protocol::keyCommand);
    const QString type = typeValue.toString();
    const QString name = commandValue.toString();
    int64_t id = 0;
    // The id must be an integral JSON number within 64 bits, and type and command must be strings;
    // a missing key fails these checks.
    const bool wellFormed =
        Protocol::readId(msg.value(Protocol::keyId), id) && typeValue.isString() && commandValue.isString();
    // Type decides the side. HeartBeat is in both name lists, so a HeartBeat Request or Confirm
    // goes to the server table and a HeartBeat Response or Error goes to the client table.
    const bool forServerCommand =
        (type == Protocol::typeRequest || type == Protocol::typeConfirm) && Protocol::serverRequests().contains(name);
    const bool forClientCommand =
        (type == Protocol::typeResponse || type == Protocol::typeError) && Protocol::clientRequests().contains(name);
    if (!wellFormed || (!forServerCommand && !forClientCommand)) {
        LOG_ERROR(QStringLiteral("Invalid message recived:\n") + Protocol::toText(msg));
        return;
    }

    // Local references keep a command alive while it handles a message that finishes it.
    if (forClientCommand) {
        const auto it = m_clientCommands.find(id);
        if (it == m_clientCommands.end()) {
            LOG_ERROR(QStringLiteral("Recive ") + type + QStringLiteral(" for unknown client request:\n") +
                      Protocol::toText(msg));
            return;
        }
        const QSharedPointer<Command> command = it->second;
        command->handleMessage(msg);
        return;
    }

    // A Confirm only continues an open server request; it never creates one.
    if (type == Protocol::typeConfirm) {
        const auto it = m_serverCommands.find(id);
        if (it == m_serverCommands.end()) {
            LOG_ERROR(QStringLiteral("Recive ") + type + QStringLiteral(" for unknown server request:\n") +
                      Protocol::toText(msg));
            return;
        }
        const QSharedPointer<Command> command = it->second;
        command->handleMessage(msg);
        return;
    }

    // A second Request that reuses an id still open is dropped without touching the open command.
    if (m_serverCommands.count(id) != 0) {
        LOG_ERROR(QStringLiteral("Queue alredy contains message with id ") + QString::number(id) +
                  QStringLiteral(". Ignore message"));
        return;
    }
    const QSharedPointer<Command> command = createServerCommand(name, id);
    if (!command) {
        LOG_ERROR(QStringLiteral("Can't build command for request: ") + Protocol::toText(msg));
        return;
    }
    // The command is stored and connected before handleMessage, so an answer sent synchronously
    // can emit finished and erase the entry while the local reference keeps the command alive.
    m_serverCommands[id] = command;
    connect(command.data(), &Command::finished, this, &CommandManager::finishServerCommand);
    // A finished id may be reused by a later request; this time-out belongs to this command only.
    const QWeakPointer<Command> weak = command;
    // Example: request 7 finishes and a new request 7 arrives. The first timer then finds the new
    // command, the comparison fails, and the new command is left to its own timer.
    armTimeout(m_timeouts.serverCommandMs, [this, id, weak] {
        const auto it = m_serverCommands.find(id);
        if (it != m_serverCommands.end() && it->second == weak.toStrongRef())
            cancelServerCommand(id);
    });
    command->handleMessage(msg);
}
