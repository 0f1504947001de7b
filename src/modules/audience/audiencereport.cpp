/*
 * Answers audience queries. `parse` checks the query's text parameters into a Query, with defaults
 * for those left out. `render` reads hour rows or play rows from the store and groups them into
 * lines by hour, local day, item or single play. It then writes those lines as CSV or JSON by
 * hand. `visit` defines a line's fields and their order once, and the CSV header, the CSV rows and
 * the JSON objects all go through it, so the three always agree. LocalTime looks up the zone's
 * offsets once per answer and turns UTC milliseconds into local dates and ISO 8601 text.
 */
#include "modules/audience/audiencereport.h"

#include <QJsonValue>
#include <QStringList>
#include <QTimeZone>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

namespace AudienceReport {

namespace {

// One line of the answer: its labels (start, end, name, ...) and its figures.
struct Line
{
    // Labels holding a double are written as numbers, all others as text.
    QList<QPair<QString, QJsonValue>> labels;
    AudienceFigures figures;
    QStringList libraries;
    QStringList models;
};

// Local times for a whole answer: the zone's offsets over the queried span are looked up once, so that a year
// of hourly rows costs no conversion through the time-zone database per row.
class LocalTime
{
public:
    // Stores the offset in force at `fromMs` and every change of offset up to `toMs`; times
    // outside that span get wrong offsets.
    LocalTime(qint64 fromMs, qint64 toMs) : m_zone(QTimeZone::systemTimeZone())
    {
        if (!m_zone.isValid())
            return;
        const QDateTime from = QDateTime::fromMSecsSinceEpoch(fromMs, Qt::UTC);
        m_firstOffsetS = m_zone.offsetFromUtc(from);
        for (const QTimeZone::OffsetData &change :
             m_zone.transitions(from, QDateTime::fromMSecsSinceEpoch(toMs, Qt::UTC)))
            m_changes.push_back({change.atUtc.toMSecsSinceEpoch(), change.offsetFromUtc});
    }

    int offsetS(qint64 ms) const
    {
        if (!m_zone.isValid())
            return QDateTime::fromMSecsSinceEpoch(ms).offsetFromUtc();
        int offset = m_firstOffsetS;
        // Changes come in time order: the last one at or before `ms` gives the offset, and before
        // the first the starting offset holds.
        for (const auto &[atMs, changed] : m_changes) {
            if (atMs > ms)
                break;
            offset = changed;
        }
        return offset;
    }

    QDate date(qint64 ms) const
    {
        // Floor division sends times before midnight to the day before: ms = −1 at offset 0 gives
        // Julian day 2440587, which is 1969-12-31.
        return QDate::fromJulianDay(JulianEpochDay + floorDiv(ms + offsetS(ms) * 1000LL, DayMs));
    }

    // Hours and days fall on whole seconds; plays are given to the millisecond. Written digit by digit: a
    // year of hours is tens of thousands of these.
    QString iso(qint64 ms, bool withMs = false) const
    {
        const int offset = offsetS(ms);
        const qint64 local = ms + offset * 1000LL;
        const QDate day = QDate::fromJulianDay(JulianEpochDay + floorDiv(local, DayMs));
        // The milliseconds since local midnight, always in 0 to DayMs − 1, even for times before
        // the epoch.
        const qint64 inDay = local - floorDiv(local, DayMs) * DayMs;
        char text[40];
        char *at = text;
        // Writes `value` right to left, padded with zeros to `width` characters.
        const auto digits = [&at](int value, int width) {
            for (int i = width - 1; i >= 0; --i, value /= 10)
                at[i] = char('0' + value % 10);
            at += width;
        };
        const auto put = [&at](char c) { *at++ = c; };
        const int year = day.year();
        // Years outside four digits do not fit the fixed layout, so Qt formats them.
        if (year < 0 || year > 9999)
            return QDateTime::fromMSecsSinceEpoch(ms).toOffsetFromUtc(offset).toString(Qt::ISODate);
        digits(year, 4);
        put('-');
        digits(day.month(), 2);
        put('-');
        digits(day.day(), 2);
        put('T');
        digits(int(inDay / 3600000), 2);
        put(':');
        digits(int(inDay / 60000 % 60), 2);
        put(':');
        digits(int(inDay / 1000 % 60), 2);
        if (withMs) {
            put('.');
            digits(int(inDay % 1000), 3);
        }
        // A zero offset is written as Z; an offset of −16200 s is written as −04:30, since
        // 16200/3600 = 4 and 16200/60 % 60 = 30.
        if (offset == 0) {
            put('Z');
        } else {
            put(offset < 0 ? '-' : '+');
            digits(std::abs(offset) / 3600, 2);
            put(':');
            digits(std::abs(offset) / 60 % 60, 2);
        }
        return QString::fromLatin1(text, int(at - text));
    }

private:
    static constexpr qint64 DayMs = 24 * 3600 * 1000LL;
    static constexpr qint64 JulianEpochDay = 2440588; // 1970-01-01
    // C++ division truncates toward zero, so one is taken off when the remainder is non-zero and
    // the signs differ: floorDiv(−1, DayMs) is −1, not 0.
    static qint64 floorDiv(qint64 a, qint64 b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

    QTimeZone m_zone;
    int m_firstOffsetS = 0;
    std::vector<std::pair<qint64, int>> m_changes;
};

QDateTime readTime(const QByteArray &value, bool *ok)
{
    const QString text = QString::fromUtf8(value);
    // A time without an offset is read as local time.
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
    // Empty values are skipped and the first-seen order is kept.
    if (!value.isEmpty() && !list.contains(value))
        list << value;
}

double seconds(qint64 ms) { return double(ms) / 1000.0; }

// The figure columns as answers name them: times in seconds, as the rest of the local API gives them.
const QStringList &figureKeys()
{
    static const QStringList keys = [] {
        QStringList names = AudienceStore::figureColumns();
        // Dwell and attention are answered in seconds, and their keys are renamed to match.
        names.replaceInStrings(QStringLiteral("dwell_ms"), QStringLiteral("dwell_s"));
        names.replaceInStrings(QStringLiteral("attention_ms"), QStringLiteral("attention_s"));
        // The two means come last, after the stored columns, in the order `visit` writes them.
        return names << QStringLiteral("dwell_mean_s") << QStringLiteral("attention_mean_s");
    }();
    return keys;
}

// Every field of a line in the answer's order: `text(key, QString)` or `number(key, double)`.
template<typename Text, typename Number>
void visit(const Line &line, Text text, Number number)
{
    for (const auto &[key, value] : line.labels) {
        if (value.isDouble())
            number(key, value.toDouble());
        else
            text(key, value.toString());
    }
    const QStringList &keys = figureKeys();
    const std::vector<qint64> values = AudienceStore::figureValues(line.figures);
    for (size_t i = 0; i < values.size(); ++i) {
        // Positions 2 and 3 of the stored columns are the totals in milliseconds; they are turned
        // into seconds.
        const bool milliseconds = i == 2 || i == 3; // dwell and attention
        number(keys.at(int(i)), milliseconds ? seconds(values[i]) : double(values[i]));
    }
    const double passers = double(line.figures.passers);
    // Mean dwell is total dwell over passers: 90000 ms over 3 passers gives 30 s. With no passers
    // it is 0.
    number(keys.at(int(values.size())), passers > 0 ? seconds(line.figures.dwellMs) / passers : 0.0);
    number(keys.at(int(values.size()) + 1), passers > 0 ? seconds(line.figures.attentionMs) / passers : 0.0);
    // A line built from rows with different versions lists each of them once, joined with
    // semicolons.
    text(QStringLiteral("library"), line.libraries.join(QLatin1Char(';')));
    text(QStringLiteral("models"), line.models.join(QLatin1Char(';')));
}

// JSON by hand: a year of hourly rows is thousands of objects, which a document model builds many times slower.
// The UTF-8 bytes are copied in runs between the characters that need escaping.
void appendJsonString(QByteArray &out, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    out += '"';
    int run = 0;
    for (int i = 0; i < bytes.size(); ++i) {
        const auto u = static_cast<unsigned char>(bytes[i]);
        // Bytes of 0x80 and above, the parts of multi-byte UTF-8 characters, pass through
        // unchanged.
        if (u != '"' && u != '\\' && u >= 0x20)
            continue;
        out.append(bytes.constData() + run, i - run);
        run = i + 1;
        if (u == '"' || u == '\\') {
            out += '\\';
            out += char(u);
        } else {
            const char escaped[] = {'\\', 'u', '0', '0', "0123456789abcdef"[u >> 4], "0123456789abcdef"[u & 15]};
            out.append(escaped, int(sizeof escaped));
        }
    }
    out.append(bytes.constData() + run, bytes.size() - run);
    out += '"';
}

void appendNumber(QByteArray &out, double number)
{
    // Counts are whole: written as integers, which is also much quicker than a general number.
    if (number == std::floor(number) && std::abs(number) < 9e15) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, qint64(number)).ptr;
        out.append(digits, int(end - digits));
    } else {
        out += QByteArray::number(number, 'g', 15);
    }
}

std::vector<Line> timeLines(AudienceStore &store, const Query &query, const LocalTime &clock)
{
    std::vector<Line> lines;
    // `from` is floored to its hour, so the hour row it falls in is included.
    const auto rows = store.hours(query.from.toSecsSinceEpoch() / 3600 * 3600, query.to.toSecsSinceEpoch());
    // By day this guesses 24 hour rows a day, plus two for partial days at the ends.
    lines.reserve(query.by == By::Hour ? rows.size() : rows.size() / 24 + 2);
    std::map<qint64, size_t> dayIndex;
    for (const AudienceStore::HourRow &row : rows) {
        qint64 startMs = row.hourUtcS * 1000, endMs = startMs + 3600 * 1000;
        // By day, each row goes to the line of its local date, found through the Julian day index.
        const QDate day = query.by == By::Day ? clock.date(startMs) : QDate();
        auto found = query.by == By::Day ? dayIndex.find(day.toJulianDay()) : dayIndex.end();
        if (query.by == By::Hour || found == dayIndex.end()) {
            if (query.by == By::Day) {
                // A day's bounds are its local midnights, so a day when the clocks change spans 23
                // or 25 hours.
                startMs = QDateTime(day, QTime(0, 0)).toMSecsSinceEpoch();
                endMs = QDateTime(day.addDays(1), QTime(0, 0)).toMSecsSinceEpoch();
            }
            Line line;
            line.labels = {{QStringLiteral("start"), clock.iso(startMs)}, {QStringLiteral("end"), clock.iso(endMs)}};
            lines.push_back(std::move(line));
            if (query.by == By::Day)
                found = dayIndex.emplace(day.toJulianDay(), lines.size() - 1).first;
        }
        // By hour each row gets a line of its own, so rows for the same hour with different
        // versions give separate lines.
        Line &line = query.by == By::Hour ? lines.back() : lines[found->second];
        line.figures += row.figures;
        addUnique(line.libraries, row.library);
        addUnique(line.models, row.models);
    }
    return lines;
}

std::vector<Line> playLines(AudienceStore &store, const Query &query, qint64 nowMs, const LocalTime &clock)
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
        // A play still running has no end yet: it is measured up to now, and its end label is left
        // empty.
        const qint64 playedMs = (play.endedMs >= 0 ? play.endedMs : nowMs) - play.startedMs;
        Line line;
        line.labels = {{QStringLiteral("name"), play.name},
                       {QStringLiteral("start"), clock.iso(play.startedMs, true)},
                       {QStringLiteral("end"), play.endedMs >= 0 ? clock.iso(play.endedMs, true) : QString()},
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
    // Only reached by a value outside the four named cases.
    return "";
}

} // namespace

QByteArray csvField(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    // A field is quoted only when it holds a comma, a quote or a line break; inner quotes are
    // doubled, so a"b,c becomes "a""b,c".
    if (!bytes.contains(',') && !bytes.contains('"') && !bytes.contains('\n') && !bytes.contains('\r'))
        return bytes;
    bytes.replace('"', "\"\"");
    return '"' + bytes + '"';
}

bool parse(const QByteArray &from, const QByteArray &to, const QByteArray &by, const QByteArray &format,
           const QDateTime &now, Query *query, QString *error)
{
    bool ok = true;
    // Without `to` the query ends now, and without `from` it starts 24 hours before `to`.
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
    // A span of zero length is rejected as well.
    if (query->from >= query->to) {
        *error = QStringLiteral("from must come before to");
        return false;
    }
    static const std::map<QByteArray, By> names{
        {"hour", By::Hour}, {"day", By::Day}, {"item", By::Item}, {"play", By::Play}};
    // A missing `by` means hour.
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
    // A missing format means JSON.
    query->csv = format == "csv";
    return true;
}

QByteArray render(AudienceStore &store, const Query &query, const QDateTime &now)
{
    // Offsets are taken a day beyond the query at each end, and up to now: hour rows floored
    // before `from`, day bounds past `to` and plays measured up to now all fall inside.
    const LocalTime clock(query.from.toMSecsSinceEpoch() - 24 * 3600 * 1000LL,
                          std::max(query.to, now).toMSecsSinceEpoch() + 24 * 3600 * 1000LL);
    const std::vector<Line> lines = query.by == By::Hour || query.by == By::Day
                                        ? timeLines(store, query, clock)
                                        : playLines(store, query, now.toMSecsSinceEpoch(), clock);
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
        bool first = true;
        // Puts a comma before every field but the first in the row.
        const auto key = [&](const QString &name) {
            csv += first ? "" : ",";
            first = false;
            csv += csvField(name);
        };
        visit(
            empty, [&](const QString &name, const QString &) { key(name); },
            [&](const QString &name, double) { key(name); });
        csv += "\r\n";
        for (const Line &line : lines) {
            first = true;
            const auto separate = [&] {
                csv += first ? "" : ",";
                first = false;
            };
            visit(
                line,
                [&](const QString &, const QString &value) {
                    separate();
                    csv += csvField(value);
                },
                [&](const QString &, double value) {
                    separate();
                    appendNumber(csv, value);
                });
            csv += "\r\n";
        }
        return csv;
    }
    QByteArray json = "{\"timeZone\":";
    appendJsonString(json, QString::fromUtf8(QTimeZone::systemTimeZoneId()));
    json += ",\"from\":";
    appendJsonString(json, clock.iso(query.from.toMSecsSinceEpoch()));
    json += ",\"to\":";
    appendJsonString(json, clock.iso(query.to.toMSecsSinceEpoch()));
    json += ",\"by\":\"";
    json += byName(query.by);
    json += "\",\"rows\":[";
    // Reserves an estimate of 640 bytes a row, to avoid growing the array many times.
    json.reserve(json.size() + int(lines.size()) * 640);
    // The keys are the same in every row: each is escaped once.
    std::vector<QByteArray> keys;
    for (size_t i = 0; i < lines.size(); ++i) {
        json += i == 0 ? "{" : ",{";
        size_t field = 0;
        const auto key = [&](const QString &name) {
            // Keys are cached by position from the first row; every line of one answer has the
            // same labels in the same order, so each position always holds the same key.
            if (field == keys.size()) {
                QByteArray quoted;
                appendJsonString(quoted, name);
                keys.push_back(quoted + ':');
            }
            if (field > 0)
                json += ',';
            json += keys[field++];
        };
        visit(
            lines[i],
            [&](const QString &name, const QString &value) {
                key(name);
                appendJsonString(json, value);
            },
            [&](const QString &name, double value) {
                key(name);
                appendNumber(json, value);
            });
        json += '}';
    }
    json += "]}";
    return json;
}

} // namespace AudienceReport
