#pragma once

#include "source.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace analytics {

struct SimConfig
{
    int persons = 3;
    std::uint64_t seed = 1;
    int stepMs = 0; // 0: the scene follows the wall clock, 25 pictures a second
    int width = 0;  // 0: taken from the parameter set
    int height = 0;
    bool open = true;
    long long lostAfterMs = -1;

    // Parses "sim://key=value&key=value"; false (with `error` set) on anything it does not know.
    static bool parse(const std::string &url, SimConfig &config, std::string &error);
};

// A scripted scene: every person slot alternates between a visit and an empty gap, with lengths and
// looks drawn from a generator seeded by the URL, so one seed always plays the same story.
class SimScene : public Source
{
public:
    SimScene(const SimConfig &config, int width, int height);

    bool isOpen() override;
    int width() const override { return m_width; }
    int height() const override { return m_height; }
    bool frame(std::vector<std::uint8_t> &bgr, int &width, int &height) override;
    std::vector<Person> persons(bool advance) override;
    long long framesAnalysed() const override { return m_steps.load(); }
    long long framesCaptured() const override;

private:
    struct Slot
    {
        std::uint64_t rng = 0;
        int visit = 0; // visits started so far
        long long start = 0;
        long long end = 0;
        int ageGroup = 0;
        int gender = 0;
        int baseEmotion = 0;
        float size = 0.0f;
        float x0 = 0.0f, y0 = 0.0f, x1 = 0.0f, y1 = 0.0f;
    };

    static constexpr long long FrameIntervalMs = 40;
    long long sceneTimeMs() const;
    void newVisit(Slot &slot, long long start);
    void advanceSlotsTo(long long t);
    std::vector<Person> personsAt(long long t) const;

    SimConfig m_config;
    int m_width = 640;
    int m_height = 480;
    std::chrono::steady_clock::time_point m_born = std::chrono::steady_clock::now();
    long long m_stepTime = 0;
    std::vector<Slot> m_slots;
    mutable std::mutex m_mutex;
    std::atomic<long long> m_steps{0};
};

} // namespace analytics
