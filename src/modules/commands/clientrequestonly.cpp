/*
 * Runs one device-started exchange as a small state machine driven by handleMessage. The manager's
 * first call carries the body and sends the request. The server's Response moves the command to
 * ResponseReceived and, by re-entering handleMessage, straight on to sending a Confirm, applying
 * the response and emitting finished. An Error response goes to the manager's error handling and
 * finishes the command instead. The three subclasses differ only in which body keys they send and
 * which manager signal they emit.
 */
#include "modules/commands/clientrequestonly.h"

#include "modules/commandmanager/commandmanager.h"

namespace {
const QString keyPin = QStringLiteral("PIN");
const QString keyClientInfo = QStringLiteral("ClientInfo");
const QString keyAnalyticsKey = QStringLiteral("AnalyticsKey");
const QString keyAnalyticsId = QStringLiteral("AnalyticsId");
const QString keyDeviceName = QStringLiteral("DeviceName");
const QString keyFrozen = QStringLiteral("Frozen");
const QString keyVersion = QStringLiteral("Version");
const QString keyUrl = QStringLiteral("Url");

// Copies into msg only the listed keys that the body has; a listed key missing from the body is
// simply absent.
QJsonObject withKeys(QJsonObject msg, const QJsonObject &body, const QStringList &keys)
{
    for (const QString &key : keys) {
        if (body.contains(key))
            msg.insert(key, body.value(key));
    }
    return msg;
}
} // namespace

ClientRequestOnly::ClientRequestOnly(int64_t id, int state, const QString &name, CommandManager *manager)
    : Command(id, state, name, manager)
{}

ClientRequestOnly::~ClientRequestOnly() = default;

void ClientRequestOnly::handleMessage(const QJsonObject &msg)
{
    if (!isValid(msg)) {
        logInvalid(msg);
        return;
    }
    switch (m_state) {
    case Created:
        sendRequest(msg);
        break;
    case RequestSent:
        handleResponse(msg);
        break;
    case ResponseReceived:
        confirm(msg);
        break;
    default:
        break;
    }
}

bool ClientRequestOnly::isValid(const QJsonObject &msg) const
{
    // In Created and ResponseReceived any message is accepted: the first is the manager's own
    // body, and the second is the stored response handed back internally.
    if (m_state == Created || m_state == ResponseReceived)
        return true;
    if (msg.value(Protocol::keyCommand).toString() != m_name)
        return false;
    if (m_state != RequestSent)
        return true;
    const QString type = msg.value(Protocol::keyType).toString();
    // While waiting, only a Response or Error for this command name is accepted; anything else is
    // logged and ignored with the state unchanged.
    return type == Protocol::typeResponse || type == Protocol::typeError;
}

void ClientRequestOnly::sendRequest(const QJsonObject &body)
{
    setState(RequestSent);
    // An empty body sends a bare Request header; otherwise the body is sent exactly as built.
    send(body.isEmpty() ? makeHeader(Protocol::typeRequest) : body);
}

void ClientRequestOnly::handleResponse(const QJsonObject &msg)
{
    // The state changes first, so the handleMessage call below lands in confirm rather than in
    // handleResponse again.
    setState(ResponseReceived);
    if (msg.value(Protocol::keyType).toString() == Protocol::typeError) {
        m_manager->error(msg);
        emit finished(m_id);
        return;
    }
    m_response = msg;
    handleMessage(msg);
}

void ClientRequestOnly::confirm(const QJsonObject &)
{
    send(makeHeader(Protocol::typeConfirm));
    // The Confirm goes out before the result is applied, and finished is emitted last, after which
    // the manager drops its table entry.
    applyResponse(m_response);
    emit finished(m_id);
}

Registration::Registration(int64_t id, int state, CommandManager *manager)
    : ClientRequestOnly(id, state, QStringLiteral("Registration"), manager)
{}

Registration::~Registration() = default;

void Registration::applyResponse(const QJsonObject &response)
{
    emit m_manager->successfulRegistered(response.value(keyAnalyticsId).toInt(),
                                         response.value(keyAnalyticsKey).toString(),
                                         response.value(keyDeviceName).toString());
}

void Registration::sendRequest(const QJsonObject &body)
{
    // Only PIN and ClientInfo are taken from the body; any other key is dropped.
    ClientRequestOnly::sendRequest(withKeys(makeHeader(Protocol::typeRequest), body, {keyPin, keyClientInfo}));
}

Login::Login(int64_t id, int state, CommandManager *manager)
    : ClientRequestOnly(id, state, QStringLiteral("Login"), manager)
{}

Login::~Login() = default;

void Login::applyResponse(const QJsonObject &response)
{
    emit m_manager->successfulAuthorized(response.value(keyAnalyticsId).toInt(), response.value(keyFrozen).toInt(),
                                         response.value(keyDeviceName).toString());
}

void Login::sendRequest(const QJsonObject &body)
{
    // Only AnalyticsKey and ClientInfo are copied, so any other key the caller passes is not sent.
    ClientRequestOnly::sendRequest(withKeys(makeHeader(Protocol::typeRequest), body, {keyAnalyticsKey, keyClientInfo}));
}

Version::Version(int64_t id, int state, CommandManager *manager)
    : ClientRequestOnly(id, state, QStringLiteral("Version"), manager)
{}

Version::~Version() = default;

void Version::applyResponse(const QJsonObject &response)
{
    emit m_manager->versionResponse(response.value(keyVersion).toString(), response.value(keyUrl).toString());
}

// The body is ignored, so Version always sends a bare header.
void Version::sendRequest(const QJsonObject &) { ClientRequestOnly::sendRequest(makeHeader(Protocol::typeRequest)); }
