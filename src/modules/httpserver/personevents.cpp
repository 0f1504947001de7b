/*
 * Turns successive person lists into enter, update and leave events, and keeps them numbered for
 * stream clients. update() matches each list to the previous tracks by id and returns events still
 * numbered 0. EventLog::append numbers them and keeps a bounded window, which since() replays to a
 * returning client. All logs of the process share highestId, so a new log starts above every id
 * given out before.
 */
#include "modules/httpserver/personevents.h"

#include "modules/httpserver/personsformat.h"

#include <QDateTime>
#include <QJsonDocument>

#include <atomic>

namespace {
// Codes become names through PersonCodes, and the float coordinates are widened to double for
// QJsonValue.
QJsonObject describe(const PersonInfo &person)
{
    return {{QStringLiteral("id"), person.id},
            {QStringLiteral("age"), PersonCodes::ageName(person.age)},
            {QStringLiteral("gender"), PersonCodes::genderName(person.gender)},
            {QStringLiteral("emotion"), PersonCodes::emotionName(person.emotion)},
            {QStringLiteral("attentive"), person.attentive},
            {QStringLiteral("x"), double(person.x)},
            {QStringLiteral("y"), double(person.y)},
            {QStringLiteral("size"), double(person.size)}};
}

// The highest id any log of this process has given out.
std::atomic<qint64> highestId{0};

// Position, size and duration are not compared, so a person who only moves produces no update
// event.
bool changedVisibly(const PersonInfo &a, const PersonInfo &b)
{
    return a.attentive != b.attentive || a.emotion != b.emotion || a.age != b.age || a.gender != b.gender;
}
} // namespace

// Compact JSON has no line breaks, so the data fits on one data line; the blank line at the end
// closes the event.
QByteArray StreamEvent::toWire() const
{
    return "id: " + QByteArray::number(id) + "\nevent: " + type.toUtf8() +
           "\ndata: " + QJsonDocument(data).toJson(QJsonDocument::Compact) + "\n\n";
}

QList<StreamEvent> PersonEvents::update(const std::vector<PersonInfo> &persons, qint64 nowMs)
{
    QList<StreamEvent> events;
    QMap<int, Track> seen;
    for (const PersonInfo &person : persons) {
        Track track;
        const auto known = m_tracks.constFind(person.id);
        if (known == m_tracks.constEnd()) {
            track.firstMs = nowMs;
            events.append({0, QStringLiteral("person-enter"), describe(person)});
        } else {
            track = known.value();
            // Attention that ended since the last list is added up: attentive from 1000 and not at
            // 4000 adds 3000 ms.
            if (track.attentiveSinceMs >= 0 && !person.attentive) {
                track.attentiveMs += nowMs - track.attentiveSinceMs;
                track.attentiveSinceMs = -1;
            }
            if (changedVisibly(track.last, person))
                events.append({0, QStringLiteral("person-update"), describe(person)});
        }
        // Timing starts with the first attentive list, and an open span runs on across lists while
        // the person stays attentive.
        if (person.attentive && track.attentiveSinceMs < 0)
            track.attentiveSinceMs = nowMs;
        track.last = person;
        // With a repeated id in one list, each copy is compared with the old track, and the last
        // copy's track is kept.
        seen.insert(person.id, track);
    }
    // Any id tracked before but absent now leaves, in ascending id order because m_tracks is a
    // QMap.
    for (auto it = m_tracks.constBegin(); it != m_tracks.constEnd(); ++it) {
        if (!seen.contains(it.key()))
            events.append(leave(it.value(), nowMs));
    }
    m_tracks = seen;
    return events;
}

QList<StreamEvent> PersonEvents::clear(qint64 nowMs) { return update({}, nowMs); }

QList<StreamEvent> PersonEvents::present() const
{
    QList<StreamEvent> events;
    for (const Track &track : m_tracks)
        events.append({0, QStringLiteral("person-enter"), describe(track.last)});
    return events;
}

StreamEvent PersonEvents::leave(const Track &track, qint64 nowMs) const
{
    // A span still open counts up to now: 2000 ms before, plus attentive since 9000 at 10000,
    // gives 3000 ms, sent as 3.0 seconds.
    const qint64 attentiveMs = track.attentiveMs + (track.attentiveSinceMs >= 0 ? nowMs - track.attentiveSinceMs : 0);
    // The library's own duration counts from the person's first frame, which may predate our first look.
    const qint64 durationMs = qMax<qint64>(track.last.duration, nowMs - track.firstMs);
    return {0,
            QStringLiteral("person-leave"),
            {{QStringLiteral("id"), track.last.id},
             {QStringLiteral("duration"), durationMs / 1000.0},
             {QStringLiteral("attentive"), attentiveMs / 1000.0}}};
}

EventLog::EventLog(int capacity, qint64 firstId) : m_capacity(capacity), m_nextId(firstId)
{
    // Microseconds of the wall clock: a later run starts above an earlier one unless that gave out more than an
    // id a microsecond; within this run, above every log before this one.
    if (m_nextId <= 0)
        m_nextId = qMax(QDateTime::currentMSecsSinceEpoch() * 1000, highestId.load() + 1);
}

// compare_exchange_weak reloads highest when it fails, so the loop ends once this id is stored or
// another log has already gone higher; highestId only ever rises.
const StreamEvent &EventLog::append(StreamEvent event)
{
    event.id = m_nextId++;
    qint64 highest = highestId.load();
    while (highest < event.id && !highestId.compare_exchange_weak(highest, event.id)) {
    }
    m_events.push_back(std::move(event));
    while (int(m_events.size()) > m_capacity)
        m_events.pop_front();
    return m_events.back();
}

bool EventLog::since(qint64 lastId, QList<StreamEvent> &events) const
{
    events.clear();
    const qint64 oldest = m_events.empty() ? m_nextId : m_events.front().id;
    // An id from before the oldest kept event, or one we never gave out (a restarted program), cannot resume.
    if (lastId < oldest - 1 || lastId > this->lastId())
        return false;
    for (const StreamEvent &event : m_events) {
        if (event.id > lastId)
            events.append(event);
    }
    return true;
}
