#pragma once

#include "common/personinfo.h"
#include "modules/audience/audiencestore.h"
#include "modules/audience/audiencetally.h"

#include <QObject>
#include <QSharedPointer>
#include <QSize>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <vector>

// Audience figures over time: tracks from the worker's person lists, closed when their person leaves, added
// to the current hour and to every item that played while the person was in view, and written to SQLite
// once a minute. Lives in the local API's thread, which also asks it for the figures.
class AudienceRecorder : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(AudienceRecorder)

public:
    static constexpr int FlushIntervalMs = 60000;
    static constexpr qint64 PruneIntervalMs = 24 * 3600 * 1000LL;
    // The local API's default duration: the item plays until it is stopped.
    static constexpr int EndlessDuration = 2147483647;

    struct Clock
    {
        // Spans: a steady clock that no one sets.
        std::function<qint64()> steadyMs;
        // Hours and plays: the wall clock, milliseconds since the epoch.
        std::function<qint64()> wallMs;
        static Clock system();
    };

    AudienceRecorder(const QString &path, Clock clock = Clock::system(), int flushIntervalMs = FlushIntervalMs,
                     QObject *parent = nullptr);
    ~AudienceRecorder() override;

    // The recorder the local API's answers read; null when figures are not kept.
    static QSharedPointer<AudienceRecorder> instance();
    static void setInstance(const QSharedPointer<AudienceRecorder> &recorder);

    bool isOpen() const { return m_open; }
    AudienceStore &store() { return m_store; }
    int openTracks() const { return m_tally.openTracks(); }

public slots:
    // Opens the file in the thread that uses it (a database connection belongs to one thread).
    bool open();
    void receivePersons(std::vector<PersonInfo> persons, QSize cameraSize);
    void startMedia(QString name, int duration);
    // An empty name stops every item.
    void stopMedia(QString name);
    void setVersions(QString library, QString models);
    // The analytics stopped: whoever was in view has left.
    void closeTracks();
    // Writes what is pending; false (and it stays pending) when the file cannot be written.
    bool flush();

private:
    struct LivePlay
    {
        AudienceStore::PlayRow row; // its figures: what is not written yet
        qint64 startSteadyMs = 0;
        qint64 endSteadyMs = -1;
        qint64 plannedEndSteadyMs = -1;
        bool dirty = true;
    };

    void count(const std::vector<AudienceTally::Track> &closed);
    void endPlay(LivePlay &play, qint64 steadyMs);
    void endDuePlays(qint64 steadyMs);
    void dropSettledPlays();

    Clock m_clock;
    QString m_path;
    AudienceStore m_store;
    bool m_open = false;
    AudienceTally m_tally;
    QString m_library;
    QString m_models;
    std::map<qint64, AudienceFigures> m_pendingHours;
    std::vector<std::unique_ptr<LivePlay>> m_plays;
    QTimer m_flushTimer;
    qint64 m_lastPruneMs = -1;
    bool m_writeFailed = false;
};
