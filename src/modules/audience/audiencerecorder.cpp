/*
 * Turns person lists and play starts and stops into audience figures. Each track closed by the
 * tally is added to the wall-clock hour it closed in, and to every live play, for the part of the
 * track inside that play's span. A timer writes the pending hours and changed plays through the
 * store. `flush` writes nothing until `open` has succeeded, and figures stay pending across failed
 * writes. A shared instance is kept behind a mutex for the threads that read the figures.
 */
#include "modules/audience/audiencerecorder.h"

#include "common/logger.h"
#include "modules/metrics/metrics.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMutex>

#include <chrono>

namespace {

// Guards the shared slot; `instance` hands out a copy of the pointer, which keeps the recorder
// alive while the caller holds it.
QMutex instanceLock;
QSharedPointer<AudienceRecorder> &instanceSlot()
{
    static QSharedPointer<AudienceRecorder> recorder;
    return recorder;
}

} // namespace

AudienceRecorder::Clock AudienceRecorder::Clock::system()
{
    return {[] {
                using namespace std::chrono;
                // Counted from the steady clock's own epoch, so only differences between two
                // readings mean anything.
                return qint64(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
            },
            [] { return QDateTime::currentMSecsSinceEpoch(); }};
}

AudienceRecorder::AudienceRecorder(const QString &path, Clock clock, int flushIntervalMs, QObject *parent)
    : QObject(parent), m_clock(std::move(clock)), m_path(path), m_store(path)
{
    // The timer runs from construction; until `open` succeeds each flush returns false and the
    // figures keep building up.
    connect(&m_flushTimer, &QTimer::timeout, this, &AudienceRecorder::flush);
    m_flushTimer.start(flushIntervalMs);
}

bool AudienceRecorder::open()
{
    // Creates the directory the database file goes in before the store opens it.
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    m_open = m_store.open();
    if (!m_open)
        LOG_ERROR(QStringLiteral("Audience figures are not kept: could not open ") + m_path +
                  QStringLiteral(". Reason: ") + m_store.lastError());
    return m_open;
}

AudienceRecorder::~AudienceRecorder()
{
    // What is in view when the program ends is counted: those people did pass.
    closeTracks();
    flush();
}

QSharedPointer<AudienceRecorder> AudienceRecorder::instance()
{
    QMutexLocker locker(&instanceLock);
    return instanceSlot();
}

void AudienceRecorder::setInstance(const QSharedPointer<AudienceRecorder> &recorder)
{
    QMutexLocker locker(&instanceLock);
    instanceSlot() = recorder;
}

void AudienceRecorder::receivePersons(std::vector<PersonInfo> persons, QSize)
{
    const qint64 now = m_clock.steadyMs();
    endDuePlays(now);
    count(m_tally.addSample(now, persons));
}

void AudienceRecorder::closeTracks() { count(m_tally.closeAll()); }

void AudienceRecorder::count(const std::vector<AudienceTally::Track> &closed)
{
    if (closed.empty())
        return;
    // Wall milliseconds floored to the start of the hour, in seconds: 7,205,000 ms gives 7205 s
    // and then 7200. Every track closed here goes to the hour it closed in.
    const qint64 hour = m_clock.wallMs() / 1000 / 3600 * 3600;
    for (const AudienceTally::Track &track : closed) {
        const ClosedTrack whole = AudienceTally::reduce(track);
        // Only a track that counts as a passer goes into the hour and the metrics; each play still
        // gets whatever the track left inside its span.
        if (whole.passer()) {
            m_pendingHours[hour] += whole.figures();
            Metrics::countAudience(whole.gender, whole.age, whole.viewer());
        }
        for (const std::unique_ptr<LivePlay> &play : m_plays) {
            const AudienceFigures figures =
                AudienceTally::reduce(track, play->startSteadyMs, play->endSteadyMs).figures();
            if (!figures.isEmpty()) {
                play->row.figures += figures;
                play->dirty = true;
            }
        }
    }
    // Counting can make plays dirty again, so this check comes after it.
    dropSettledPlays();
}

void AudienceRecorder::startMedia(QString name, int duration)
{
    const qint64 steady = m_clock.steadyMs(), wall = m_clock.wallMs();
    // The same item started again without a stop: its play so far ends here.
    for (const std::unique_ptr<LivePlay> &play : m_plays) {
        // Restarting an item that is still playing ends its earlier play at this moment.
        if (play->endSteadyMs < 0 && play->row.name == name)
            endPlay(*play, steady);
    }
    auto play = std::make_unique<LivePlay>();
    play->row.name = name;
    play->row.startedMs = wall;
    play->row.library = m_library;
    play->row.models = m_models;
    play->startSteadyMs = steady;
    // The duration is in seconds: 30 plans an end at steady + 30000 ms; 0, negative and
    // EndlessDuration plan none.
    if (duration > 0 && duration < EndlessDuration)
        play->plannedEndSteadyMs = steady + qint64(duration) * 1000;
    m_plays.push_back(std::move(play));
}

void AudienceRecorder::stopMedia(QString name)
{
    const qint64 steady = m_clock.steadyMs();
    for (const std::unique_ptr<LivePlay> &play : m_plays) {
        if (play->endSteadyMs < 0 && (name.isEmpty() || play->row.name == name))
            endPlay(*play, steady);
    }
    dropSettledPlays();
}

void AudienceRecorder::endPlay(LivePlay &play, qint64 steadyMs)
{
    play.endSteadyMs = steadyMs;
    // The wall clock may have been set meanwhile: the play lasts what the steady clock measured.
    play.row.endedMs = play.row.startedMs + (steadyMs - play.startSteadyMs);
    play.dirty = true;
}

void AudienceRecorder::endDuePlays(qint64 steadyMs)
{
    for (const std::unique_ptr<LivePlay> &play : m_plays) {
        if (play->endSteadyMs < 0 && play->plannedEndSteadyMs >= 0 && steadyMs >= play->plannedEndSteadyMs)
            endPlay(*play, play->plannedEndSteadyMs);
    }
}

void AudienceRecorder::dropSettledPlays()
{
    // An ended play still takes the people who were in view during it and have not left yet; once nobody
    // who arrived before its end is still in view, and it is written, it is done.
    const qint64 oldestOpen = m_tally.oldestOpenMs();
    for (auto it = m_plays.begin(); it != m_plays.end();) {
        const LivePlay &play = **it;
        // A negative oldest open time means no track is open at all.
        const bool nobodyFromIt = oldestOpen < 0 || oldestOpen > play.endSteadyMs;
        if (play.endSteadyMs >= 0 && !play.dirty && play.row.id != 0 && nobodyFromIt)
            it = m_plays.erase(it);
        else
            ++it;
    }
}

void AudienceRecorder::setVersions(QString library, QString models)
{
    m_library = std::move(library);
    m_models = std::move(models);
    for (const std::unique_ptr<LivePlay> &play : m_plays) {
        // Only plays still running take the new versions; ended plays keep those they ran with.
        if (play->endSteadyMs < 0) {
            play->row.library = m_library;
            play->row.models = m_models;
        }
    }
}

bool AudienceRecorder::flush()
{
    if (!m_open)
        return false;
    std::vector<AudienceStore::HourRow> hours;
    for (const auto &[hour, figures] : m_pendingHours)
        hours.push_back({hour, m_library, m_models, figures});
    std::vector<AudienceStore::PlayRow *> plays;
    for (const std::unique_ptr<LivePlay> &play : m_plays) {
        if (play->dirty)
            plays.push_back(&play->row);
    }
    // Having nothing to write counts as success, and skips the prune check.
    if (hours.empty() && plays.empty())
        return true;
    if (!m_store.write(hours, plays)) {
        // A failure is logged once per run of failures, not on every timer tick.
        if (!m_writeFailed)
            LOG_ERROR(QStringLiteral("Could not write audience figures. Reason: ") + m_store.lastError());
        m_writeFailed = true;
        return false;
    }
    m_writeFailed = false;
    // Pending hours are cleared only after a successful write, so a failed one is retried with
    // everything added since.
    m_pendingHours.clear();
    for (const std::unique_ptr<LivePlay> &play : m_plays) {
        if (play->dirty) {
            // A play row holds only figures not yet written, so after each write it starts again
            // from zero.
            play->row.figures = AudienceFigures();
            play->dirty = false;
        }
    }
    dropSettledPlays();
    const qint64 wall = m_clock.wallMs();
    // Prunes on the first successful flush, once a day after that, and at once if the wall clock
    // has been set back.
    if (m_lastPruneMs < 0 || wall - m_lastPruneMs >= PruneIntervalMs || wall < m_lastPruneMs) {
        m_store.prune(wall);
        m_lastPruneMs = wall;
    }
    return true;
}
