#pragma once

#include "modules/audience/audiencestore.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

// The stored figures as the local API answers them: per hour, per day (local days), per item or per play,
// as JSON or as CSV (RFC 4180, a header line first). Times are ISO 8601 in local time with their UTC offset.
namespace AudienceReport {
enum class By { Hour, Day, Item, Play };

struct Query
{
    QDateTime from;
    QDateTime to;
    By by = By::Hour;
    bool csv = false;
};

// Reads the parameters (empty when not given: to = now, from = 24 hours before, by hour, JSON). False, with a
// message that says what is wrong, for an answer 400.
bool parse(const QByteArray &from, const QByteArray &to, const QByteArray &by, const QByteArray &format,
           const QDateTime &now, Query *query, QString *error);

QByteArray render(AudienceStore &store, const Query &query, const QDateTime &now);

// RFC 4180: a field with a comma, a quote or a line break goes in quotes, its quotes doubled.
QByteArray csvField(const QString &text);
} // namespace AudienceReport
