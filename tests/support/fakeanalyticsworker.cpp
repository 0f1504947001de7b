/*
 * Test double for the analytics worker. It answers getPersons with the scripted persons and frame
 * size, either at once or later through releaseHeld while holding is on. The media slots echo
 * straight back as signals.
 */
#include "fakeanalyticsworker.h"

FakeAnalyticsWorker::FakeAnalyticsWorker(QObject *parent) : QObject(parent) {}

void FakeAnalyticsWorker::setPersons(std::vector<PersonInfo> persons, QSize frameSize)
{
    m_persons = std::move(persons);
    m_frameSize = frameSize;
}

void FakeAnalyticsWorker::releaseHeld()
{
    // Each held query gets the persons set at release time, not at query time.
    for (; m_held > 0; --m_held)
        emit getPersonsResponse(m_persons, m_frameSize);
}

void FakeAnalyticsWorker::getPersons()
{
    // Counted whether the query is answered or held.
    ++m_getPersonsCalls;
    if (m_hold)
        ++m_held;
    else
        emit getPersonsResponse(m_persons, m_frameSize);
}

void FakeAnalyticsWorker::startMedia(QString id, int duration) { emit mediaStarted(id, duration); }

void FakeAnalyticsWorker::stopMedia(QString id) { emit mediaStopped(id); }
