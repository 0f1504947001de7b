#pragma once

#include "common/personinfo.h"

#include <QString>

#include <array>
#include <map>
#include <vector>

// Audience figures of one window (an hour, or one play of an item): only counts and sums, never a person.
struct AudienceFigures
{
    static constexpr int GenderColumns = 3; // female, male, unknown
    static constexpr int AgeColumns = 5;    // kid, young, adult, senior, unknown
    static constexpr int Buckets = 5;       // 0-5, 5-15, 15-30, 30-60, 60+ s
    static const std::array<int, Buckets - 1> BucketEdgesS;

    qint64 passers = 0;
    qint64 viewers = 0;
    qint64 dwellMs = 0;     // of the passers
    qint64 attentionMs = 0; // of the passers
    std::array<qint64, GenderColumns> passersByGender{};
    std::array<qint64, GenderColumns> viewersByGender{};
    std::array<qint64, AgeColumns> passersByAge{};
    std::array<qint64, AgeColumns> viewersByAge{};
    std::array<qint64, Buckets> dwellBuckets{};     // passers by dwell time
    std::array<qint64, Buckets> attentionBuckets{}; // viewers by attention time

    static int genderColumn(int gender);
    static int ageColumn(int age);
    static int bucket(qint64 ms);
    bool isEmpty() const { return passers == 0; }
    AudienceFigures &operator+=(const AudienceFigures &other);
    bool operator==(const AudienceFigures &other) const;
};

// One person's track once it closed, reduced to what the figures need.
struct ClosedTrack
{
    qint64 dwellMs = 0;
    qint64 attentionMs = 0;
    int gender = -1;
    int age = -1;
    bool passer() const;
    bool viewer() const;
    AudienceFigures figures() const;
};

// Turns the worker's person lists into tracks and closes each when its person left. Pure logic with time
// passed in (a steady clock for spans, so that a wall clock set back or forward never stretches a track),
// so tests drive it sample by sample.
class AudienceTally
{
public:
    // A person in view this long is a passer-by (an opportunity to see)...
    static constexpr qint64 PasserMinMs = 500;
    // ... and a viewer when facing the screen this long in total.
    static constexpr qint64 ViewerMinAttentionMs = 1000;
    // Gone from the lists this long: the person left and the track closes. A list gap longer than this
    // (the analytics stopped) ends the open tracks at their last sighting.
    static constexpr qint64 LeaveAfterMs = 1500;

    struct Span
    {
        qint64 fromMs = 0;
        qint64 toMs = 0;
    };
    struct Track
    {
        qint64 firstMs = 0;
        qint64 lastMs = 0;
        bool attentive = false;
        int gender = -1;
        int age = -1;
        std::vector<Span> attention; // when the person faced the screen
    };

    explicit AudienceTally(qint64 leaveAfterMs = LeaveAfterMs) : m_leaveAfterMs(leaveAfterMs) {}

    // One person list, seen at `nowMs` of the steady clock. Returns the tracks it closed.
    std::vector<Track> addSample(qint64 nowMs, const std::vector<PersonInfo> &persons);
    // Closes every open track (analytics stopped, program ends).
    std::vector<Track> closeAll();
    int openTracks() const { return int(m_tracks.size()); }
    // When the earliest open track began; -1 when none is open.
    qint64 oldestOpenMs() const;

    // Dwell and attention of a track, the attention only within [fromMs, toMs] (a play's window).
    static ClosedTrack reduce(const Track &track, qint64 fromMs = 0, qint64 toMs = -1);

private:
    void close(std::map<int, Track>::iterator it, std::vector<Track> &closed);

    qint64 m_leaveAfterMs;
    qint64 m_lastSampleMs = -1;
    std::map<int, Track> m_tracks;
};
