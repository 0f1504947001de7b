/*
 * Turns timed person lists into per-person tracks, and closed tracks into counts.
 * AudienceTally::addSample() keeps one Track per person id in a map. It extends each track's time
 * and attention spans and returns the tracks not seen for longer than the leave time. reduce()
 * clips a track to a window and yields a ClosedTrack. The ClosedTrack's figures() gives one
 * person's counts, which AudienceFigures::operator+= can add to other figures. The bucket and
 * column helpers decide where each value lands in the arrays.
 */
#include "modules/audience/audiencetally.h"

#include <algorithm>

// Upper edges, in seconds, of the first four buckets. Anything at 60 s or more falls in the fifth.
const std::array<int, AudienceFigures::Buckets - 1> AudienceFigures::BucketEdgesS = {5, 15, 30, 60};

// Genders 0 and 1 keep their column; any other value, -1 included, goes to column 2.
int AudienceFigures::genderColumn(int gender) { return gender == 0 || gender == 1 ? gender : 2; }

// Ages 0 to 3 keep their column; any other value goes to column 4.
int AudienceFigures::ageColumn(int age) { return age >= 0 && age <= 3 ? age : 4; }

int AudienceFigures::bucket(qint64 ms)
{
    // Counts the edges that ms reaches; each edge belongs to the bucket it starts. Example: 4,999
    // ms gives 0, 5,000 gives 1, 30,000 gives 3, and 90,000 passes all four edges and gives 4.
    int index = 0;
    while (index < int(BucketEdgesS.size()) && ms >= qint64(BucketEdgesS[size_t(index)]) * 1000)
        ++index;
    return index;
}

AudienceFigures &AudienceFigures::operator+=(const AudienceFigures &other)
{
    // Adds element by element. Each pair has the same array type, so the sizes match.
    const auto add = [](auto &into, const auto &from) {
        for (size_t i = 0; i < into.size(); ++i)
            into[i] += from[i];
    };
    passers += other.passers;
    viewers += other.viewers;
    dwellMs += other.dwellMs;
    attentionMs += other.attentionMs;
    add(passersByGender, other.passersByGender);
    add(viewersByGender, other.viewersByGender);
    add(passersByAge, other.passersByAge);
    add(viewersByAge, other.viewersByAge);
    add(dwellBuckets, other.dwellBuckets);
    add(attentionBuckets, other.attentionBuckets);
    return *this;
}

bool AudienceFigures::operator==(const AudienceFigures &other) const
{
    return passers == other.passers && viewers == other.viewers && dwellMs == other.dwellMs &&
           attentionMs == other.attentionMs && passersByGender == other.passersByGender &&
           viewersByGender == other.viewersByGender && passersByAge == other.passersByAge &&
           viewersByAge == other.viewersByAge && dwellBuckets == other.dwellBuckets &&
           attentionBuckets == other.attentionBuckets;
}

// A passer has at least 500 ms in view.
bool ClosedTrack::passer() const { return dwellMs >= AudienceTally::PasserMinMs; }

// A viewer is a passer who also faced the screen for at least 1000 ms in total. Attention without
// 500 ms of dwell counts for nothing.
bool ClosedTrack::viewer() const { return passer() && attentionMs >= AudienceTally::ViewerMinAttentionMs; }

AudienceFigures ClosedTrack::figures() const
{
    AudienceFigures figures;
    // A track under the passer threshold gives all-zero figures, for which isEmpty() is true.
    // Otherwise the track counts once in each passer group, and once more in each viewer group
    // when it is a viewer. Dwell is bucketed for every passer and attention only for viewers, yet
    // attentionMs is summed for every passer.
    if (!passer())
        return figures;
    const size_t genderColumn = size_t(AudienceFigures::genderColumn(gender));
    const size_t ageColumn = size_t(AudienceFigures::ageColumn(age));
    figures.passers = 1;
    figures.dwellMs = dwellMs;
    figures.attentionMs = attentionMs;
    figures.passersByGender[genderColumn] = 1;
    figures.passersByAge[ageColumn] = 1;
    figures.dwellBuckets[size_t(AudienceFigures::bucket(dwellMs))] = 1;
    if (viewer()) {
        figures.viewers = 1;
        figures.viewersByGender[genderColumn] = 1;
        figures.viewersByAge[ageColumn] = 1;
        figures.attentionBuckets[size_t(AudienceFigures::bucket(attentionMs))] = 1;
    }
    return figures;
}

std::vector<AudienceTally::Track> AudienceTally::addSample(qint64 nowMs, const std::vector<PersonInfo> &persons)
{
    std::vector<Track> closed;
    // No list for longer than a person may vanish: whoever was in view is gone since the last list.
    if (m_lastSampleMs >= 0 && nowMs - m_lastSampleMs > m_leaveAfterMs)
        closed = closeAll();
    // Set after the gap check, so the first sample closes nothing.
    m_lastSampleMs = nowMs;

    for (const PersonInfo &person : persons) {
        // try_emplace creates a track only for an id that is not yet open. A known id keeps its
        // firstMs and its spans.
        auto [it, added] = m_tracks.try_emplace(person.id);
        Track &track = it->second;
        if (added)
            track.firstMs = nowMs;
        track.lastMs = nowMs;
        // Attention runs from the first list that shows the person facing the screen to the last.
        if (person.attentive) {
            if (track.attentive && !track.attention.empty())
                track.attention.back().toMs = nowMs;
            else
                track.attention.push_back({nowMs, nowMs});
        }
        // Remembered so that the next attentive sample extends the last span instead of opening a
        // new one. Example: attentive at 0 and 100, away at 200, attentive at 300 gives the spans
        // [0, 100] and [300, 300].
        track.attentive = person.attentive;
        // The newest classification that says something wins; "not known yet" never overwrites one.
        if (person.gender == 0 || person.gender == 1)
            track.gender = person.gender;
        if (person.age >= 0 && person.age <= 3)
            track.age = person.age;
    }
    // Closes the tracks whose last sighting is more than the leave time old. Anyone in this sample
    // was just set to nowMs and stays open. close(it++) moves the iterator on before the entry is
    // erased.
    for (auto it = m_tracks.begin(); it != m_tracks.end();) {
        if (nowMs - it->second.lastMs > m_leaveAfterMs)
            close(it++, closed);
        else
            ++it;
    }
    return closed;
}

std::vector<AudienceTally::Track> AudienceTally::closeAll()
{
    std::vector<Track> closed;
    // Moves every open track out, in id order, until the map is empty.
    while (!m_tracks.empty())
        close(m_tracks.begin(), closed);
    return closed;
}

void AudienceTally::close(std::map<int, Track>::iterator it, std::vector<Track> &closed)
{
    // Moved out before the erase, so the caller receives the whole track.
    closed.push_back(std::move(it->second));
    m_tracks.erase(it);
}

qint64 AudienceTally::oldestOpenMs() const
{
    // A linear scan over the open tracks; it stays -1 when none is open.
    qint64 oldest = -1;
    for (const auto &entry : m_tracks) {
        if (oldest < 0 || entry.second.firstMs < oldest)
            oldest = entry.second.firstMs;
    }
    return oldest;
}

ClosedTrack AudienceTally::reduce(const Track &track, qint64 fromMs, qint64 toMs)
{
    // A toMs of -1 means no upper bound, so the window ends at the last sighting. Dwell is clipped
    // as well as attention, and a window that misses the track gives zero for both but keeps
    // gender and age. Example: a track from 1,000 to 5,000 with attention [2,000, 4,000], clipped
    // to a window from 3,000 to 10,000, gives begin 3,000, end 5,000, dwell 2,000 and attention
    // 1,000.
    const qint64 end = toMs < 0 ? track.lastMs : std::min(toMs, track.lastMs);
    const qint64 begin = std::max(fromMs, track.firstMs);
    ClosedTrack result;
    result.gender = track.gender;
    result.age = track.age;
    if (end < begin)
        return result;
    result.dwellMs = end - begin;
    for (const Span &span : track.attention) {
        const qint64 spanEnd = std::min(span.toMs, end);
        const qint64 spanBegin = std::max(span.fromMs, begin);
        if (spanEnd > spanBegin)
            result.attentionMs += spanEnd - spanBegin;
    }
    return result;
}
