/*
 * Turns periodic camera samples into a health state: update tracks when frames last advanced, a
 * window of frame counts for the rate, and when the picture digest last changed, while reset
 * forgets everything but the settings.
 */
#include "modules/analyticsworker/camerawatch.h"

void CameraWatch::reset() { *this = CameraWatch(m_settings); }

// A digest is wanted when frame counts are unknown, when none was taken yet, or when frames
// arrived since the one taken.
bool CameraWatch::wantsPicture(qint64 frames) const { return frames < 0 || !m_haveDigest || frames != m_digestFrames; }

CameraHealth CameraWatch::update(const CameraSample &sample)
{
    const qint64 now = sample.nowMs;
    if (!sample.present) {
        reset();
        return {CameraHealth::State::Absent, 0};
    }
    if (!m_present) {
        // Back (or there for the first time): it gets the full time before it counts as stalled or unchanged.
        m_present = true;
        m_newFrameMs = now;
        m_changeMs = now;
    }

    double fps = -1;
    if (sample.frames >= 0) {
        // Fewer than before: a new instance that counts from zero.
        if (sample.frames < m_lastFrames)
            m_counts.clear();
        if (sample.frames != m_lastFrames)
            m_newFrameMs = now;
        m_lastFrames = sample.frames;
        m_counts.push_back({now, sample.frames});
        // At least two counts always stay, and the oldest goes while the next one is already a
        // window old. With a 3000 ms window and a sample each second, at 4000 the 0 ms count goes,
        // so fps is the frames counted since 1000 times 1000 over 3000.
        while (m_counts.size() > 2 && m_counts[1].ms <= now - m_settings.rateWindowMs)
            m_counts.pop_front();
        const Count &base = m_counts.front();
        if (now > base.ms)
            fps = double(sample.frames - base.frames) * 1000.0 / double(now - base.ms);
    }
    if (sample.hasPicture) {
        if (!m_haveDigest || sample.picture != m_digest)
            m_changeMs = now;
        m_haveDigest = true;
        m_digest = sample.picture;
        m_digestFrames = sample.frames;
    }

    CameraHealth health{CameraHealth::State::Ok, fps};
    if (sample.frames >= 0 && now - m_newFrameMs >= m_settings.noFramesMs)
        health.state = CameraHealth::State::NoFrames;
    else if (m_haveDigest && now - m_changeMs >= m_settings.unchangedMs)
        health.state = CameraHealth::State::Unchanged;
    return health;
}
