/*
 * Helpers for the JSON message envelope: checking id, type and command on incoming messages,
 * building header and error messages, stripping the envelope to get the command's fields, and
 * shortening long strings for the log. The command name lists are function-local statics built on
 * first use.
 */
#include "protocol.h"

#include <QJsonDocument>

#include <cmath>

namespace Protocol {

namespace {
// Strings longer than 120 characters are logged as their first 60 characters and their length.
constexpr int kLogStringLimit = 120;
// Ids beyond 2^53 lose precision as JSON numbers; nobody sends them legitimately.
constexpr double kMaxExactId = 9007199254740992.0;
} // namespace

const QStringList &deviceCommands()
{
    static const QStringList names{QStringLiteral("Login"), QStringLiteral("Registration"), QStringLiteral("HeartBeat"),
                                   QStringLiteral("Version")};
    return names;
}

const QStringList &serverCommands()
{
    static const QStringList names{QStringLiteral("HeartBeat"), QStringLiteral("Freeze"), QStringLiteral("Unfreeze"),
                                   QStringLiteral("Restart"),   QStringLiteral("Image"),  QStringLiteral("Logcat"),
                                   QStringLiteral("Settings"),  QStringLiteral("Config")};
    return names;
}

bool parseEnvelope(const QJsonObject &message, Envelope *envelope, QString *problem)
{
    const QJsonValue id = message.value(QStringLiteral("id"));
    // Any JSON number passes here; integrality is checked next.
    if (!id.isDouble()) {
        *problem = QStringLiteral("\"id\" is missing or not a number");
        return false;
    }
    const double number = id.toDouble();
    // Rejects 1.5 and magnitudes above 2^53, while 42.0 becomes id 42; negative integers are
    // accepted.
    if (std::trunc(number) != number || std::fabs(number) > kMaxExactId) {
        *problem = QStringLiteral("\"id\" is not an integer");
        return false;
    }
    const QJsonValue type = message.value(QStringLiteral("type"));
    const QJsonValue command = message.value(QStringLiteral("command"));
    if (!type.isString() || !command.isString()) {
        *problem = QStringLiteral("\"type\" or \"command\" is missing or not a string");
        return false;
    }
    // The envelope is only written once all three fields have checked out.
    envelope->id = static_cast<qint64>(number);
    envelope->type = type.toString();
    envelope->command = command.toString();
    return true;
}

QJsonObject makeHeader(qint64 id, const QString &type, const QString &command)
{
    return QJsonObject{
        {QStringLiteral("id"), id}, {QStringLiteral("type"), type}, {QStringLiteral("command"), command}};
}

QJsonObject makeError(qint64 id, const QString &command, int code, const QString &text)
{
    // Code and Error sit at the top level beside the envelope keys.
    QJsonObject message = makeHeader(id, Error, command);
    message.insert(QStringLiteral("Code"), code);
    message.insert(QStringLiteral("Error"), text);
    return message;
}

QJsonObject fieldsOf(const QJsonObject &message)
{
    QJsonObject fields = message;
    fields.remove(QStringLiteral("id"));
    fields.remove(QStringLiteral("type"));
    fields.remove(QStringLiteral("command"));
    return fields;
}

QString logText(const QJsonObject &message)
{
    QJsonObject shortened = message;
    for (auto it = shortened.begin(); it != shortened.end(); ++it) {
        // Only top-level strings are shortened: a 5000-character string becomes its first 60
        // characters followed by ...(5000 chars); nested objects and arrays are logged in full.
        if (it.value().isString() && it.value().toString().size() > kLogStringLimit) {
            const QString text = it.value().toString();
            it.value() = QString(text.left(kLogStringLimit / 2) + QStringLiteral("...(") +
                                 QString::number(text.size()) + QStringLiteral(" chars)"));
        }
    }
    return QString::fromUtf8(QJsonDocument(shortened).toJson(QJsonDocument::Compact));
}

} // namespace Protocol
