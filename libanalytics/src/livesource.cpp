/*
 * Feeds frames from a grabber to a face analysis, either on two threads or, in lockstep, on the
 * caller's own thread. The capture thread opens the grabber, retrying at the reopen interval, and
 * publishes each frame by swapping it into m_latest under m_mutex; frames from a file are paced to
 * their media timestamps. The analysis thread wakes on a new sequence number, throttles itself by
 * the measured cost of analysis, and stores its persons and frame through keepAnalysed. A failed
 * read calls lose, which clears the shared frame and sets m_lost so the analyser is reset before
 * the next analysis.
 */
#include "livesource.h"

#include "knobs.h"
#include "log.h"

#include <algorithm>

namespace analytics {
namespace {
// A file that falls further behind its own clock than this starts its clock again instead of rushing.
constexpr long long MaxLagMs = 1000;
} // namespace

LiveSource::LiveSource(std::unique_ptr<FrameGrabber> grabber, std::unique_ptr<FaceAnalysis> analysis, int width,
                       int height)
    : m_grabber(std::move(grabber)),
      m_analyser(std::move(analysis)),
      m_lockstep(knobs::lockstep()),
      m_width(width),
      m_height(height)
{
    // In lockstep no thread is started and the grabber is opened here once; if that open fails,
    // persons(true) tries again.
    if (m_lockstep) {
        openGrabber();
        return;
    }
    m_capture = std::thread(&LiveSource::captureLoop, this);
    m_analysis = std::thread(&LiveSource::analysisLoop, this);
}

LiveSource::~LiveSource()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    // The grabber is interrupted only after m_stop is set, and closed only after both threads are
    // joined, so no loop still uses it when it closes.
    m_grabber->interrupt();
    if (m_capture.joinable())
        m_capture.join();
    if (m_analysis.joinable())
        m_analysis.join();
    m_grabber->close();
}

long long LiveSource::nowMs() const
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - m_born).count();
}

bool LiveSource::sleepUntil(Clock::time_point until)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Notifies from publish or lose do not end this wait, because the predicate holds only for
    // m_stop; otherwise it runs to the deadline.
    m_wake.wait_until(lock, until, [this] { return m_stop; });
    return !m_stop;
}

// Opens the source and reads its first frame; in lockstep that frame waits for the next person list.
bool LiveSource::openGrabber()
{
    Frame first;
    // A source that opens but yields no first frame counts as unavailable and is closed again.
    if (!m_grabber->open() || !m_grabber->read(first)) {
        m_grabber->close();
        return false;
    }
    logInfo("Camera opened: " + m_grabber->describe() + " at " + std::to_string(first.width) + "x" +
            std::to_string(first.height));
    publish(first);
    return true;
}

void LiveSource::publish(Frame &frame)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_width = frame.width;
        m_height = frame.height;
        // The frame before comes back to the reader, whose next frame fills its buffer again.
        std::swap(m_latest, frame);
        m_haveFrame = true;
        // Only lockstep reads m_pending, but every publish sets it.
        m_pending = true;
        // The analysis thread wakes when this differs from the sequence it last took.
        ++m_sequence;
    }
    ++m_captured;
    m_open = true;
    m_wake.notify_all();
}

void LiveSource::lose()
{
    logError("Camera lost: " + m_grabber->describe());
    m_grabber->close();
    m_open = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_haveFrame = false;
        m_pending = false;
        // m_lost wakes the analysis thread to reset its analyser, and the cleared lists mean
        // callers see nothing until a new analysis.
        m_lost = true;
        m_persons.clear();
        m_analysedFrame = Frame();
    }
    m_wake.notify_all();
}

void LiveSource::captureLoop()
{
    // Keeps the warning to one per outage; a successful open clears it.
    bool reported = false;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop)
                return;
        }
        if (!openGrabber()) {
            if (!reported)
                logWarning("Camera not available: " + m_grabber->describe() + "; trying again");
            reported = true;
            if (!sleepUntil(Clock::now() + std::chrono::milliseconds(knobs::reopenIntervalMs())))
                return;
            continue;
        }
        reported = false;
        // A file plays at its own frame rate against the wall clock.
        Clock::time_point playStart = Clock::now();
        // Stays -1 until the first timestamped frame sets the origin of the media clock.
        long long firstMediaMs = -1;
        Frame frame;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (m_stop)
                    return;
            }
            if (!m_grabber->read(frame)) {
                lose();
                break;
            }
            if (m_grabber->isFile() && frame.mediaMs >= 0) {
                if (firstMediaMs < 0)
                    firstMediaMs = frame.mediaMs;
                const Clock::time_point due = playStart + std::chrono::milliseconds(frame.mediaMs - firstMediaMs);
                const Clock::time_point now = Clock::now();
                // For example, if the first frame is at media 1000 ms, a frame at 1040 ms is due
                // 40 ms after playStart; if the wall clock is already 1.5 s past that, this frame
                // becomes the new origin and is published at once.
                if (now - due > std::chrono::milliseconds(MaxLagMs)) {
                    playStart = now;
                    firstMediaMs = frame.mediaMs;
                } else if (!sleepUntil(due)) {
                    return;
                }
            }
            publish(frame);
        }
        // After a loss, waits one reopen interval before the outer loop opens the grabber again.
        if (!sleepUntil(Clock::now() + std::chrono::milliseconds(knobs::reopenIntervalMs())))
            return;
    }
}

void LiveSource::analysisLoop()
{
    unsigned long long seen = 0;
    // Starts an hour back so the first frame is never held back by the interval.
    Clock::time_point last = Clock::now() - std::chrono::hours(1);
    // Time an analysis takes, averaged over the last few: analyses differ (a search of the whole frame, a face
    // classified) and the rate follows what they cost together. Wall time, so a busy machine is left more.
    double costMs = 0;
    Frame work;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stop || m_lost || (m_haveFrame && m_sequence != seen); });
            if (m_stop)
                return;
            if (m_lost) {
                m_lost = false;
                lock.unlock();
                m_analyser->reset();
                continue;
            }
        }
        // The averaged cost divided by AnalysisShare, capped at BusyIntervalMs: a cost of 6 ms
        // gives 40 ms between analyses, while 15 ms would give 100 ms and is capped at 80.
        const int busyMs = std::min(BusyIntervalMs, static_cast<int>(costMs / AnalysisShare));
        const auto interval = std::chrono::milliseconds(m_analyser->isQuiet() ? QuietIntervalMs : busyMs);
        if (Clock::now() < last + interval) {
            if (!sleepUntil(last + interval))
                return;
            continue; // take whatever is newest by then
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The source may have been lost during the sleep.
            if (!m_haveFrame)
                continue;
            // A copy, so the capture thread can keep swapping m_latest while the analysis runs.
            work = m_latest;
            seen = m_sequence;
        }
        last = Clock::now();
        std::vector<Person> found = m_analyser->analyse(work, nowMs());
        const double tookMs = std::chrono::duration<double, std::milli>(Clock::now() - last).count();
        // A moving average with weight 0.1, seeded by the first analysis: from 20 ms, an analysis
        // taking 30 ms moves it to 21 ms.
        costMs = m_analysed == 0 ? tookMs : costMs + 0.1 * (tookMs - costMs);
        ++m_analysed;
        std::lock_guard<std::mutex> lock(m_mutex);
        // A result is kept only while no loss is pending and a frame is present, so lists cleared
        // by lose are not refilled.
        if (!m_lost && m_sequence >= seen && m_haveFrame)
            keepAnalysed(std::move(work), std::move(found));
    }
}

void LiveSource::keepAnalysed(Frame &&analysed, std::vector<Person> found)
{
    m_persons = std::move(found);
    m_analysedFrame = std::move(analysed);
}

bool LiveSource::analysedFrame(std::vector<std::uint8_t> &bgr, int &width, int &height, std::vector<Person> &persons)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // False before the first analysis, and after a loss until an analysis succeeds again.
    if (!m_haveFrame || m_analysedFrame.bgr.empty())
        return false;
    bgr = m_analysedFrame.bgr;
    width = m_analysedFrame.width;
    height = m_analysedFrame.height;
    persons = m_persons;
    return true;
}

bool LiveSource::frame(std::vector<std::uint8_t> &bgr, int &width, int &height)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_haveFrame)
        return false;
    bgr = m_latest.bgr;
    width = m_latest.width;
    height = m_latest.height;
    return true;
}

std::vector<Person> LiveSource::persons(bool advance)
{
    // Without lockstep, or without advance, the stored list is returned and nothing is read.
    if (!m_lockstep || !advance) {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_persons;
    }
    // Lockstep: the caller's own thread reads and analyses; no other thread touches the grabber.
    if (!m_open && !openGrabber())
        return {};
    bool pending = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        pending = m_pending;
    }
    // The first frame from openGrabber is still pending and is analysed as it is; later calls read
    // a new frame.
    if (!pending) {
        Frame next;
        if (!m_grabber->read(next)) {
            lose();
            // In lockstep no analysis thread sees m_lost, so the analyser is reset here.
            m_analyser->reset();
            return {};
        }
        publish(next);
    }
    Frame work;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        work = m_latest;
        m_pending = false;
        m_lost = false;
    }
    // A file's media time drives the analysis clock; other sources use the milliseconds since
    // construction.
    const long long time = work.mediaMs >= 0 ? work.mediaMs : nowMs();
    std::vector<Person> found = m_analyser->analyse(work, time);
    ++m_analysed;
    std::lock_guard<std::mutex> lock(m_mutex);
    // found is copied here because it is also returned.
    keepAnalysed(std::move(work), found);
    return found;
}

} // namespace analytics
