#pragma once

#include "grabber.h"
#include "source.h"
#include "visionmodule.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace analytics {

// A real camera or stream: one thread reads frames and keeps only the newest, another analyses the
// newest frame at a bounded rate, so a slow machine skips frames instead of queueing them. A lost
// source is reported closed and opened again when it is back. With the lockstep knob there are no
// threads: every delivered person list reads and analyses the next frame.
class LiveSource : public Source
{
public:
    LiveSource(std::unique_ptr<FrameGrabber> grabber, std::unique_ptr<FaceAnalysis> analysis, int width, int height);
    ~LiveSource() override;
    LiveSource(const LiveSource &) = delete;
    LiveSource &operator=(const LiveSource &) = delete;

    bool isOpen() override { return m_open.load(); }
    int width() const override { return m_width.load(); }
    int height() const override { return m_height.load(); }
    bool frame(std::vector<std::uint8_t> &bgr, int &width, int &height) override;
    std::vector<Person> persons(bool advance) override;
    long long framesAnalysed() const override { return m_analysed.load(); }
    long long framesCaptured() const override { return m_captured.load(); }
    bool analysedFrame(std::vector<std::uint8_t> &bgr, int &width, int &height, std::vector<Person> &persons) override;

    // The analysis follows the camera frame by frame while that takes at most this share of one core, and
    // runs less often where an analysis costs more, but at least once per BusyIntervalMs; an empty scene that
    // does not change is analysed once per QuietIntervalMs. Reading and decoding the frames takes a few per
    // cent of a core besides (a 640x480 25 fps video about 4 %): the whole library stays within a quarter.
    static constexpr double AnalysisShare = 0.15;
    static constexpr int BusyIntervalMs = 80;
    static constexpr int QuietIntervalMs = 1000;

private:
    using Clock = std::chrono::steady_clock;

    void captureLoop();
    void analysisLoop();
    bool openGrabber();
    void lose();
    // Makes `frame` the newest; `frame` gets the one before back, to read the next frame into.
    void publish(Frame &frame);
    // Called with m_mutex held: the analysis of `analysed` found `found`.
    void keepAnalysed(Frame &&analysed, std::vector<Person> found);
    // Sleeps until `until` or until the source stops; false when it stops.
    bool sleepUntil(Clock::time_point until);
    long long nowMs() const;

    std::unique_ptr<FrameGrabber> m_grabber;
    std::unique_ptr<FaceAnalysis> m_analyser;
    const bool m_lockstep;
    const Clock::time_point m_born = Clock::now();
    std::atomic<bool> m_open{false};
    std::atomic<int> m_width;
    std::atomic<int> m_height;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    Frame m_latest;
    bool m_haveFrame = false;
    unsigned long long m_sequence = 0;
    bool m_lost = false; // the analysis thread still has to forget its tracks
    std::vector<Person> m_persons;
    Frame m_analysedFrame; // the frame m_persons were found on; empty until the first analysis
    std::atomic<long long> m_analysed{0};
    std::atomic<long long> m_captured{0};
    // Lockstep only: the newest frame has not been analysed yet.
    bool m_pending = false;

    std::thread m_capture;
    std::thread m_analysis;
};

} // namespace analytics
