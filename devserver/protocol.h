#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

// The device protocol as the server sees it: one JSON object per message with "id", "type" and
// "command" at the top level next to the command's own fields.
namespace Protocol {

enum ErrorCode : int {
    CommandFailed = 2,
    DeviceDoesNotExist = 201,
    DeviceHasBeenRemoved = 202,
    DeviceHasBeenUnlinked = 203,
    DeviceDoesNotPaid = 204,
    DeviceNotAuthorized = 205,
};

inline const QString Request = QStringLiteral("Request");
inline const QString Response = QStringLiteral("Response");
inline const QString Confirm = QStringLiteral("Confirm");
inline const QString Error = QStringLiteral("Error");

// Commands the device starts and commands the server starts; HeartBeat is in both.
const QStringList &deviceCommands();
const QStringList &serverCommands();

struct Envelope
{
    qint64 id = 0;
    QString type;
    QString command;
};

// Fills `envelope` when the message has an integral numeric "id" and string "type" and "command";
// otherwise sets `problem` to a short reason.
bool parseEnvelope(const QJsonObject &message, Envelope *envelope, QString *problem);

QJsonObject makeHeader(qint64 id, const QString &type, const QString &command);
QJsonObject makeError(qint64 id, const QString &command, int code, const QString &text);

// The command's own fields: the message without "id", "type" and "command".
QJsonObject fieldsOf(const QJsonObject &message);

// Compact one-line JSON for the log, with long strings (screenshots, log reports) shortened.
QString logText(const QJsonObject &message);

} // namespace Protocol
