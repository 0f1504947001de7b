#pragma once

#include "common/personinfo.h"

#include <QObject>
#include <QSize>
#include <QString>

#include <vector>

// Stands in for the analytics worker: the same persons and media signals and slots, with a scripted answer.
// Answers can be held back to keep a persons query outstanding.
class FakeAnalyticsWorker : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(FakeAnalyticsWorker)

public:
    explicit FakeAnalyticsWorker(QObject *parent = nullptr);

    void setPersons(std::vector<PersonInfo> persons, QSize frameSize);
    void setHoldAnswers(bool hold) { m_hold = hold; }
    // Answers every query held back so far with one delivery each.
    void releaseHeld();

    int getPersonsCalls() const { return m_getPersonsCalls; }
    int heldQueries() const { return m_held; }

signals:
    void getPersonsResponse(std::vector<PersonInfo> data, QSize cameraSize);
    void mediaStarted(QString id, int duration);
    void mediaStopped(QString id);

public slots:
    void getPersons();
    void startMedia(QString id, int duration);
    void stopMedia(QString id);

private:
    std::vector<PersonInfo> m_persons;
    QSize m_frameSize{640, 480};
    bool m_hold = false;
    int m_held = 0;
    int m_getPersonsCalls = 0;
};
