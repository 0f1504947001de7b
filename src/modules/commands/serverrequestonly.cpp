/*
 * Runs commands the server starts, one exchange per object. handleMessage checks each message
 * against the state. In RequestReceived, handleRequest hooks the manager's answer signals, moves
 * to Waiting and calls execute, which emits the manager's request signal. The device's answer
 * comes back through a signal into sendResponse, or into sendError on failure. Both act only in
 * Waiting, and both pass through deliver, which records the answer at the manager's gate and sends
 * it. The server's confirm or error then ends the exchange with finished.
 */
#include "modules/commands/serverrequestonly.h"

#include "common/logger.h"
#include "modules/commandmanager/commandmanager.h"
#include "modules/commands/errorcode.h"
#include "modules/metrics/metrics.h"
#include "modules/websocket/websocketclient.h"

#include <QJsonDocument>

namespace {
// ConfigServerRequest requires each of these to be a JSON number in the request, and forwards
// exactly these.
const QStringList cameraKeys{QStringLiteral("CameraType"), QStringLiteral("CameraWidth"),
                             QStringLiteral("CameraHeight"), QStringLiteral("CameraRotation")};
const QString keyImageString = QStringLiteral("ImageString");
const QString keyLog = QStringLiteral("Log");
const QString keyCams = QStringLiteral("Cams");
const QString keyCurrent = QStringLiteral("Current");
} // namespace

const QString ServerRequestOnly::NotAdmittedText =
    QStringLiteral("The device could not record this answer in its audit, so it is not sent");

ServerRequestOnly::ServerRequestOnly(int64_t id, int state, const QString &name, CommandManager *manager)
    : Command(id, state, name, manager)
{}

ServerRequestOnly::~ServerRequestOnly() = default;

void ServerRequestOnly::handleMessage(const QJsonObject &msg)
{
    if (!isValid(msg)) {
        logInvalid(msg);
        return;
    }
    switch (m_state) {
    case RequestReceived:
        handleRequest(msg);
        break;
    case AnswerSent:
        handleConfirm(msg);
        break;
    default:
        break;
    }
}

bool ServerRequestOnly::isValid(const QJsonObject &msg) const
{
    // In Waiting every message passes, and handleMessage's switch then ignores it, so stray
    // traffic neither logs nor changes state.
    if (m_state == Waiting)
        return true;
    if (msg.value(Protocol::keyCommand).toString() != m_name)
        return false;
    const QString type = msg.value(Protocol::keyType).toString();
    switch (m_state) {
    case RequestReceived:
        return type == Protocol::typeRequest;
    case AnswerSent:
        return type == Protocol::typeConfirm || type == Protocol::typeError;
    default:
        return false;
    }
}

// An exchange is answered once: the answer signals are broadcast to every open command, so a command that
// has already answered must not send a second, possibly contradicting, answer.
void ServerRequestOnly::sendError(const QString &text)
{
    if (m_state != Waiting)
        return;
    // The error is recorded as refused, with its own text as the reason.
    deliver(makeError(ErrorCode::CommandFailed, text), true, text);
}

void ServerRequestOnly::handleRequest(const QJsonObject &msg)
{
    // Hooks come before execute so that an answer emitted while execute runs is caught, and
    // Waiting is set first so the guard in sendResponse lets that answer through.
    connectAnswer();
    QObject::connect(m_manager, &CommandManager::responseError, this, &ServerRequestOnly::sendError);
    setState(Waiting);
    execute(msg);
}

void ServerRequestOnly::sendResponse(const QJsonObject &result)
{
    if (m_state != Waiting)
        return;
    QJsonObject msg = makeHeader(Protocol::typeResponse);
    // Result fields are added to the header; a result key equal to a header key replaces the
    // header's value.
    for (auto it = result.begin(); it != result.end(); ++it)
        msg.insert(it.key(), it.value());
    deliver(msg, false, QString());
}

void ServerRequestOnly::deliver(QJsonObject msg, bool refused, QString reason)
{
    // Set before anything else, so a second answer signal arriving during delivery returns at the
    // Waiting guard.
    setState(AnswerSent);
    WebSocketClient *transport = m_manager->transport().data();
    // When there is no transport or it is not connected, the gate records size 0 and sent false.
    // For example, a connected 120-byte answer is recorded as size 120.
    const bool sent = transport && transport->isConnected();
    // Formed once: its size is what the gate records, its bytes what goes.
    QByteArray text = QJsonDocument(msg).toJson();
    // Only a non-refused answer the gate rejects is replaced: it becomes a CommandFailed error
    // with NotAdmittedText. An already refused error goes out as it is, and the second admitAnswer
    // result is not checked.
    if (!m_manager->admitAnswer({m_name, m_id, sent ? text.size() : 0, refused, sent, reason}) && !refused) {
        refused = true;
        reason = NotAdmittedText;
        msg = makeError(ErrorCode::CommandFailed, reason);
        text = QJsonDocument(msg).toJson();
        // A refusal carries nothing of the device's, so it goes whether or not it could be recorded.
        m_manager->admitAnswer({m_name, m_id, sent ? text.size() : 0, refused, sent, reason});
    }
    // Told first: sending may end the exchange and with it this object.
    Metrics::countServerCommand(m_name, refused);
    // The text goes whenever a transport object exists; whether it is connected changes only what
    // the gate recorded.
    if (transport)
        transport->sendText(text);
}

void ServerRequestOnly::handleConfirm(const QJsonObject &msg)
{
    // A confirm and an error both end the exchange; an error is also logged.
    if (msg.value(Protocol::keyType).toString() == Protocol::typeError)
        LOG_ERROR(QStringLiteral("Server answered command ") + m_name + QStringLiteral(" with error:\n") +
                  Protocol::toText(msg));
    emit finished(m_id);
}

Freeze::Freeze(int64_t id, int state, CommandManager *manager)
    : ServerRequestOnly(id, state, QStringLiteral("Freeze"), manager)
{}

Freeze::~Freeze() = default;

void Freeze::execute(const QJsonObject &) { emit m_manager->freezeRequest(); }

// Runs execute while still in RequestReceived, then answers empty at once. Neither responseError
// nor an answer signal is connected, so sendError never reaches this command.
void Freeze::handleRequest(const QJsonObject &msg)
{
    execute(msg);
    setState(Waiting);
    sendResponse({});
}

Unfreeze::Unfreeze(int64_t id, int state, CommandManager *manager)
    : ServerRequestOnly(id, state, QStringLiteral("Unfreeze"), manager)
{}

Unfreeze::~Unfreeze() = default;

void Unfreeze::execute(const QJsonObject &) { emit m_manager->unfreezeRequest(); }

// Same as Freeze: an immediate empty answer, with no responseError hook.
void Unfreeze::handleRequest(const QJsonObject &msg)
{
    execute(msg);
    setState(Waiting);
    sendResponse({});
}

Restart::Restart(int64_t id, int state, CommandManager *manager)
    : ServerRequestOnly(id, state, QStringLiteral("Restart"), manager)
{}

Restart::~Restart() = default;

void Restart::execute(const QJsonObject &) { emit m_manager->restartRequest(); }

// Restart answers with no fields.
void Restart::restartResponse() { sendResponse({}); }

void Restart::connectAnswer()
{
    QObject::connect(m_manager, &CommandManager::restartResponse, this, &Restart::restartResponse);
}

Image::Image(int64_t id, int state, CommandManager *manager)
    : ServerRequestOnly(id, state, QStringLiteral("Image"), manager)
{}

Image::~Image() = default;

void Image::execute(const QJsonObject &) { emit m_manager->imageRequest(); }

// The image goes out under ImageString.
void Image::imageResponse(const QString &image) { sendResponse({{keyImageString, image}}); }

void Image::connectAnswer()
{
    QObject::connect(m_manager, &CommandManager::imageResponse, this, &Image::imageResponse);
}

Logcat::Logcat(int64_t id, int state, CommandManager *manager)
    : ServerRequestOnly(id, state, QStringLiteral("Logcat"), manager)
{}

Logcat::~Logcat() = default;

void Logcat::execute(const QJsonObject &) { emit m_manager->logcatRequest(); }

void Logcat::logcatResponse(const QString &log) { sendResponse({{keyLog, log}}); }

void Logcat::connectAnswer()
{
    QObject::connect(m_manager, &CommandManager::logcatResponse, this, &Logcat::logcatResponse);
}

Settings::Settings(int64_t id, int state, CommandManager *manager)
    : ServerRequestOnly(id, state, QStringLiteral("Settings"), manager)
{}

Settings::~Settings() = default;

void Settings::execute(const QJsonObject &) { emit m_manager->settingsRequest(); }

void Settings::settingsResponse(const QJsonObject &settings)
{
    // Disconnected before answering, so a later settingsResponse broadcast does not reach this
    // command even before the Waiting guard.
    QObject::disconnect(m_manager, &CommandManager::settingsResponse, this, &Settings::settingsResponse);
    QJsonObject result;
    // Only Cams and Current are passed on, and missing ones are left out. For example, {Cams, Foo}
    // gives {Cams}.
    for (const QString &key : {keyCams, keyCurrent}) {
        if (settings.contains(key))
            result.insert(key, settings.value(key));
    }
    sendResponse(result);
}

void Settings::connectAnswer()
{
    QObject::connect(m_manager, &CommandManager::settingsResponse, this, &Settings::settingsResponse);
}

ConfigServerRequest::ConfigServerRequest(int64_t id, int state, CommandManager *manager)
    : ServerRequestOnly(id, state, QStringLiteral("Config"), manager)
{}

ConfigServerRequest::~ConfigServerRequest() = default;

bool ConfigServerRequest::isValid(const QJsonObject &msg) const
{
    if (!ServerRequestOnly::isValid(msg))
        return false;
    // The camera fields are checked only on the request; confirms need only the base checks.
    if (m_state != RequestReceived)
        return true;
    for (const QString &key : cameraKeys) {
        // A missing key or a string such as "640" is not a double, so the request is rejected.
        if (!msg.value(key).isDouble())
            return false;
    }
    return true;
}

void ConfigServerRequest::execute(const QJsonObject &request)
{
    QJsonObject params;
    for (const QString &key : cameraKeys)
        params.insert(key, request.value(key));
    emit m_manager->configRequest(params);
}

void ConfigServerRequest::sendResponse(const QJsonObject &) { ServerRequestOnly::sendResponse({}); }

void ConfigServerRequest::connectAnswer()
{
    // The pointer is to the override, so the controller's payload is dropped and the answer
    // carries no fields.
    QObject::connect(m_manager, &CommandManager::configResponse, this, &ConfigServerRequest::sendResponse);
}
