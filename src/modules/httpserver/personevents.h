#pragma once

#include "common/personinfo.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QString>

#include <deque>
#include <vector>

// One event of the local event stream: its number, its name and its data.
struct StreamEvent
{
    qint64 id = 0;
    QString type;
    QJsonObject data;

    // As it goes on a text/event-stream: id, event and one data line, then an empty line.
    QByteArray toWire() const;
};

// Turns successive person lists into what changed: who came, whose attention, emotion, age group or gender
// changed, and who left with how long they stayed and were attentive. Persons are matched by id.
class PersonEvents
{
public:
    // The events of a new list seen at `nowMs` (a steady clock); ids are not assigned yet.
    QList<StreamEvent> update(const std::vector<PersonInfo> &persons, qint64 nowMs);
    // Everyone present leaves, as when the camera goes away.
    QList<StreamEvent> clear(qint64 nowMs);
    // An enter event for everyone present, for a client that comes while they are.
    QList<StreamEvent> present() const;

private:
    struct Track
    {
        PersonInfo last;
        qint64 firstMs = 0;
        qint64 attentiveSinceMs = -1;
        qint64 attentiveMs = 0;
    };
    StreamEvent leave(const Track &track, qint64 nowMs) const;

    QMap<int, Track> m_tracks; // by id, so that leave events come in a stable order
};

// The newest events with increasing ids, for clients that come back with the last id they saw.
class EventLog
{
public:
    static constexpr int DefaultCapacity = 1000;

    // `firstId` 0 starts above every id given out before, in this run or an earlier one: a client that comes back
    // with an id from another run is then never taken to be up to date.
    explicit EventLog(int capacity = DefaultCapacity, qint64 firstId = 0);

    // Numbers the event and keeps it, dropping the oldest beyond the capacity.
    const StreamEvent &append(StreamEvent event);
    // The events after `lastId`; false when that id is no longer (or never was) in the log, so the client
    // missed events and must start afresh.
    bool since(qint64 lastId, QList<StreamEvent> &events) const;
    qint64 lastId() const { return m_nextId - 1; }

private:
    int m_capacity = DefaultCapacity;
    qint64 m_nextId = 0;
    std::deque<StreamEvent> m_events;
};
