#include "modules/audience/audiencereport.h"

#include <QJsonValue>
#include <QStringList>
#include <QTimeZone>

#include <map>

namespace AudienceReport {

namespace {

// One line of the answer: its labels (start, end, name, ...) and its figures.
struct Line
{
    QList<QPair<QString, QJsonValue>> labels;
    AudienceFigures figures;
    QStringList libraries;
    QStringList models;
};

// Hours and days fall on whole seconds; plays are given to the millisecond.
QString isoLocal(qint64 msSinceEpoch, Qt::DateFormat format = Qt::ISODate)
{
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(msSinceEpoch);
    return local.toOffsetFromUtc(local.offsetFromUtc()).toString(format);
}

QDateTime readTime(const QByteArray &value, bool *ok)
{
    const QString text = QString::fromUtf8(value);
    QDateTime time = QDateTime::fromString(text, Qt::ISODate);
    if (!time.isValid()) {
        // A date alone is its local midnight.
        const QDate date = QDate::fromString(text, Qt::ISODate);
        if (date.isValid())
            time = QDateTime(date, QTime(0, 0));
    }
    *ok = time.isValid();
    return time;
}

void addUnique(QStringList &list, const QString &value)
{
    if (!value.isEmpty() && !list.contains(value))
        list << value;
}

double seconds(qint64 ms) { return double(ms) / 1000.0; }

QList<QPair<QString, QJsonValue>> figureFields(const AudienceFigures &figures)
{
    QList<QPair<QString, QJsonValue>> fields;
    const QStringList columns = AudienceStore::figureColumns();
    const std::vector<qint64> values = AudienceStore::figureValues(figures);
    for (int i = 0; i < columns.size(); ++i) {
        // Times go out in seconds, as the rest of the local API gives them.
        if (columns.at(i) == QLatin1String("dwell_ms"))
            fields.append({QStringLiteral("dwell_s"), seconds(values[size_t(i)])});
        else if (columns.at(i) == QLatin1String("attention_ms"))
            fields.append({QStringLiteral("attention_s"), seconds(values[size_t(i)])});
        else
            fields.append({columns.at(i), double(values[size_t(i)])});
    }
    const double passers = double(figures.passers);
    fields.append({QStringLiteral("dwell_mean_s"), passers > 0 ? seconds(figures.dwellMs) / passers : 0.0});
    fields.append({QStringLiteral("attention_mean_s"), passers > 0 ? seconds(figures.attentionMs) / passers : 0.0});
    return fields;
}

QList<QPair<QString, QJsonValue>> fieldsOf(const Line &line)
{
    QList<QPair<QString, QJsonValue>> fields = line.labels;
    fields += figureFields(line.figures);
    fields.append({QStringLiteral("library"), line.libraries.join(QLatin1Char(';'))});
    fields.append({QStringLiteral("models"), line.models.join(QLatin1Char(';'))});
    return fields;
}

// JSON by hand: a year of hourly rows is thousands of objects, which a document model builds many times slower.
void appendJsonString(QByteArray &out, const QString &text)
{
    out += '"';
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u == '"' || u == '\\') {
            out += '\\';
            out += char(u);
        } else if (u < 0x20) {
            out += "\\u00";
            out += "0123456789abcdef"[u >> 4];
            out += "0123456789abcdef"[u & 15];
        } else if (u < 0x80) {
            out += char(u);
        } else {
            out += QString(c).toUtf8();
        }
    }
    out += '"';
}

void appendJsonValue(QByteArray &out, const QJsonValue &value)
{
    if (value.isDouble())
        out += QByteArray::number(value.toDouble(), 'g', 15);
    else
        appendJsonString(out, value.toString());
}

QByteArray csvValue(const QJsonValue &value)
{
    if (value.isDouble())
        return QByteArray::number(value.toDouble(), 'g', 15);
    return csvField(value.toString());
}

std::vector<Line> timeLines(AudienceStore &store, const Query &query)
{
    std::vector<Line> lines;
    const auto rows = store.hours(query.from.toSecsSinceEpoch() / 3600 * 3600, query.to.toSecsSinceEpoch());
    std::map<qint64, size_t> dayIndex;
    for (const AudienceStore::HourRow &row : rows) {
        qint64 startMs = row.hourUtcS * 1000, endMs = startMs + 3600 * 1000;
        if (query.by == By::Day) {
            const QDate day = QDateTime::fromMSecsSinceEpoch(startMs).date();
            startMs = QDateTime(day, QTime(0, 0)).toMSecsSinceEpoch();
            endMs = QDateTime(day.addDays(1), QTime(0, 0)).toMSecsSinceEpoch();
        }
        auto found = dayIndex.find(startMs);
        if (query.by == By::Hour || found == dayIndex.end()) {
            Line line;
            line.labels = {{QStringLiteral("start"), isoLocal(startMs)}, {QStringLiteral("end"), isoLocal(endMs)}};
            lines.push_back(line);
            found = dayIndex.insert_or_assign(startMs, lines.size() - 1).first;
        }
        Line &line = lines[found->second];
        line.figures += row.figures;
        addUnique(line.libraries, row.library);
        addUnique(line.models, row.models);
    }
    return lines;
}

std::vector<Line> playLines(AudienceStore &store, const Query &query, qint64 nowMs)
{
    std::vector<Line> lines;
    const qint64 fromMs = query.from.toMSecsSinceEpoch(), toMs = query.to.toMSecsSinceEpoch();
    if (query.by == By::Item) {
        for (const AudienceStore::ItemRow &item : store.items(fromMs, toMs, nowMs)) {
            Line line;
            line.labels = {{QStringLiteral("name"), item.name},
                           {QStringLiteral("plays"), double(item.plays)},
                           {QStringLiteral("played_s"), seconds(item.playedMs)}};
            line.figures = item.figures;
            line.libraries = item.libraries;
            line.models = item.models;
            lines.push_back(line);
        }
        return lines;
    }
    for (const AudienceStore::PlayRow &play : store.plays(fromMs, toMs)) {
        const qint64 playedMs = (play.endedMs >= 0 ? play.endedMs : nowMs) - play.startedMs;
        Line line;
        line.labels = {
            {QStringLiteral("name"), play.name},
            {QStringLiteral("start"), isoLocal(play.startedMs, Qt::ISODateWithMs)},
            {QStringLiteral("end"), play.endedMs >= 0 ? isoLocal(play.endedMs, Qt::ISODateWithMs) : QString()},
            {QStringLiteral("duration_s"), seconds(playedMs)}};
        line.figures = play.figures;
        addUnique(line.libraries, play.library);
        addUnique(line.models, play.models);
        lines.push_back(line);
    }
    return lines;
}

const char *byName(By by)
{
    switch (by) {
    case By::Hour:
        return "hour";
    case By::Day:
        return "day";
    case By::Item:
        return "item";
    case By::Play:
        return "play";
    }
    return "";
}

} // namespace

QByteArray csvField(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    if (!bytes.contains(',') && !bytes.contains('"') && !bytes.contains('\n') && !bytes.contains('\r'))
        return bytes;
    bytes.replace('"', "\"\"");
    return '"' + bytes + '"';
}

bool parse(const QByteArray &from, const QByteArray &to, const QByteArray &by, const QByteArray &format,
           const QDateTime &now, Query *query, QString *error)
{
    bool ok = true;
    query->to = to.isEmpty() ? now : readTime(to, &ok);
    if (!ok) {
        *error = QStringLiteral("to must be an ISO 8601 date or time, such as 2026-12-14 or 2026-12-14T18:00");
        return false;
    }
    query->from = from.isEmpty() ? query->to.addSecs(-24 * 3600) : readTime(from, &ok);
    if (!ok) {
        *error = QStringLiteral("from must be an ISO 8601 date or time, such as 2026-12-14 or 2026-12-14T08:00");
        return false;
    }
    if (query->from >= query->to) {
        *error = QStringLiteral("from must come before to");
        return false;
    }
    static const std::map<QByteArray, By> names{
        {"hour", By::Hour}, {"day", By::Day}, {"item", By::Item}, {"play", By::Play}};
    const auto found = names.find(by.isEmpty() ? QByteArray("hour") : by);
    if (found == names.end()) {
        *error = QStringLiteral("by must be hour, day, item or play");
        return false;
    }
    query->by = found->second;
    if (!format.isEmpty() && format != "json" && format != "csv") {
        *error = QStringLiteral("format must be json or csv");
        return false;
    }
    query->csv = format == "csv";
    return true;
}

QByteArray render(AudienceStore &store, const Query &query, const QDateTime &now)
{
    const std::vector<Line> lines = query.by == By::Hour || query.by == By::Day
                                        ? timeLines(store, query)
                                        : playLines(store, query, now.toMSecsSinceEpoch());
    if (query.csv) {
        // The header comes from the fields themselves, so it is there, in the same order, even with no row.
        Line empty;
        if (query.by == By::Hour || query.by == By::Day)
            empty.labels = {{QStringLiteral("start"), QString()}, {QStringLiteral("end"), QString()}};
        else if (query.by == By::Item)
            empty.labels = {
                {QStringLiteral("name"), QString()}, {QStringLiteral("plays"), 0.0}, {QStringLiteral("played_s"), 0.0}};
        else
            empty.labels = {{QStringLiteral("name"), QString()},
                            {QStringLiteral("start"), QString()},
                            {QStringLiteral("end"), QString()},
                            {QStringLiteral("duration_s"), 0.0}};
        QByteArray csv;
        QByteArrayList header;
        for (const auto &field : fieldsOf(empty))
            header << csvField(field.first);
        csv += header.join(',') + "\r\n";
        for (const Line &line : lines) {
            QByteArrayList values;
            for (const auto &field : fieldsOf(line))
                values << csvValue(field.second);
            csv += values.join(',') + "\r\n";
        }
        return csv;
    }
    QByteArray json = "{\"timeZone\":";
    appendJsonString(json, QString::fromUtf8(QTimeZone::systemTimeZoneId()));
    json += ",\"from\":";
    appendJsonString(json, isoLocal(query.from.toMSecsSinceEpoch()));
    json += ",\"to\":";
    appendJsonString(json, isoLocal(query.to.toMSecsSinceEpoch()));
    json += ",\"by\":\"";
    json += byName(query.by);
    json += "\",\"rows\":[";
    for (size_t i = 0; i < lines.size(); ++i) {
        json += i == 0 ? "{" : ",{";
        bool first = true;
        for (const auto &field : fieldsOf(lines[i])) {
            if (!first)
                json += ',';
            first = false;
            appendJsonString(json, field.first);
            json += ':';
            appendJsonValue(json, field.second);
        }
        json += '}';
    }
    json += "]}";
    return json;
}

} // namespace AudienceReport
