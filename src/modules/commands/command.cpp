/*
 * Holds the shared protocol helpers and the base of every exchange: the name lists that
 * processMessage checks, id parsing, message headers, and sending through the manager's transport.
 */
#include "modules/commands/command.h"

#include "common/logger.h"
#include "modules/commandmanager/commandmanager.h"
#include "modules/websocket/websocketclient.h"

#include <QJsonDocument>
#include <QVariant>

#include <cmath>

namespace Protocol {

QStringList clientRequests()
{
    return {QStringLiteral("Login"), QStringLiteral("Registration"), QStringLiteral("HeartBeat"),
            QStringLiteral("Version")};
}

QStringList serverRequests()
{
    return {QStringLiteral("HeartBeat"), QStringLiteral("Freeze"), QStringLiteral("Unfreeze"),
            QStringLiteral("Restart"),   QStringLiteral("Image"),  QStringLiteral("Logcat"),
            QStringLiteral("Settings"),  QStringLiteral("Config")};
}

QString toText(const QJsonObject &msg) { return QString::fromUtf8(QJsonDocument(msg).toJson()); }

bool readId(const QJsonValue &value, int64_t &id)
{
    // Strings, booleans and missing values are never ids.
    if (!value.isDouble())
        return false;
    const QVariant number = value.toVariant();
    // A value already held as a 64-bit integer is taken as is.
    if (number.userType() == QMetaType::LongLong) {
        id = number.toLongLong();
        return true;
    }
    // 2^63 is exactly representable; everything below it converts without overflow.
    const double d = value.toDouble();
    constexpr double limit = 9223372036854775808.0;
    // Examples: 3.0 gives 3; 3.5, NaN and 2^63 are rejected; -2^63 is accepted because it still
    // fits.
    if (!std::isfinite(d) || d != std::trunc(d) || d >= limit || d < -limit)
        return false;
    id = static_cast<int64_t>(d);
    return true;
}

} // namespace Protocol

Command::Command(int64_t id, int state, const QString &name, CommandManager *manager)
    : m_id(id), m_state(state), m_name(name), m_manager(manager)
{}

Command::~Command() = default;

QJsonObject Command::makeHeader(const QString &type) const
{
    // Every outgoing message starts from id, type and command, the same keys processMessage reads.
    return {{Protocol::keyId, static_cast<qint64>(m_id)}, {Protocol::keyType, type}, {Protocol::keyCommand, m_name}};
}

QJsonObject Command::makeError(int code, const QString &text) const
{
    // An error message is a header of type Error plus the Error text and a numeric Code.
    QJsonObject msg = makeHeader(Protocol::typeError);
    msg.insert(Protocol::keyError, text);
    msg.insert(Protocol::keyCode, code);
    return msg;
}

void Command::send(const QJsonObject &msg) { m_manager->transport()->send(msg); }

void Command::logInvalid(const QJsonObject &msg) const
{
    LOG_ERROR(QStringLiteral("Invalid message in command ") + m_name + QStringLiteral(":\n") + Protocol::toText(msg));
}
