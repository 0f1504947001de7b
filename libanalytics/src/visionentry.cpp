// The vision module's side: its one export, and its log lines sent to the library that loaded it.
#include "visionmodule.h"

#include <opencv2/core/utility.hpp>

#include <atomic>

namespace analytics {
namespace {

std::atomic<LogFunction> hostLog{nullptr};

class Analysis : public FaceAnalysis
{
public:
    explicit Analysis(const VisionConfig &config) : m_analyser(config) {}
    std::vector<Person> analyse(const Frame &frame, long long timeMs) override
    {
        return m_analyser.analyse(frame, timeMs);
    }
    bool isQuiet() const override { return m_analyser.isQuiet(); }
    void reset() override { m_analyser.reset(); }

private:
    FaceAnalyser m_analyser;
};

std::unique_ptr<FaceAnalysis> makeAnalysis(const VisionConfig &config) { return std::make_unique<Analysis>(config); }

} // namespace

void logLine(LogLevel level, const std::string &text)
{
    if (const LogFunction log = hostLog.load())
        log(level, text);
}

void keepLogAlive() {}

} // namespace analytics

extern "C" __attribute__((visibility("default"))) const analytics::VisionModule *
analytics_vision_module(analytics::LogFunction log)
{
    static const analytics::VisionModule module = [] {
        // Each camera's analysis already runs in a thread of its own: OpenCV's worker pool on top of that only
        // spreads one analysis over the cores, and its idle workers spin between the small jobs of an analysis
        // at a few per cent of a core.
        cv::setNumThreads(0);
        analytics::VisionModule m;
        m.makeStreamGrabber = &analytics::makeStreamGrabber;
        m.decodeJpeg = &analytics::decodeJpeg;
        m.makeAnalysis = &analytics::makeAnalysis;
        return m;
    }();
    analytics::hostLog.store(log);
    return &module;
}
