#pragma once

#include "common/camerahealth.h"

#include <QtGlobal>

#include <deque>

// How long a camera may go without a new frame, or show the same picture, before it counts as failing;
// tests pass short ones.
struct CameraWatchSettings
{
    static constexpr int DefaultNoFramesMs = 3000;
    static constexpr int DefaultUnchangedMs = 10000;
    // The frame rate is measured over about this long.
    static constexpr int DefaultRateWindowMs = 3000;

    int noFramesMs = DefaultNoFramesMs;
    int unchangedMs = DefaultUnchangedMs;
    int rateWindowMs = DefaultRateWindowMs;
};

// What the worker sees of its camera at one moment.
struct CameraSample
{
    qint64 nowMs = 0;
    // Open, and for a USB camera its device node there.
    bool present = false;
    // Frames the camera has delivered so far; negative when the library cannot tell.
    qint64 frames = -1;
    // A digest of the current picture, when one was taken.
    bool hasPicture = false;
    quint64 picture = 0;
};

// Turns successive samples into the camera's health: no new frame for a while, the same picture for a while,
// or gone. The samples come from what the worker already asks the library; a picture digest is only wanted
// when new frames came since the last one.
class CameraWatch
{
public:
    explicit CameraWatch(const CameraWatchSettings &settings = {}) : m_settings(settings) {}

    CameraHealth update(const CameraSample &sample);
    // A new analytics instance: what was seen before says nothing about it.
    void reset();
    // Whether the next sample should carry a digest of the picture.
    bool wantsPicture(qint64 frames) const;

private:
    struct Count
    {
        qint64 ms = 0;
        qint64 frames = 0;
    };

    CameraWatchSettings m_settings;
    bool m_present = false;
    qint64 m_lastFrames = -1;
    qint64 m_newFrameMs = 0;
    bool m_haveDigest = false;
    quint64 m_digest = 0;
    qint64 m_digestFrames = -1;
    qint64 m_changeMs = 0;
    std::deque<Count> m_counts;
};
