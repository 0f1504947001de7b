#pragma once

#include "params.h"
#include "source.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace analytics {

// One running analytics: the scene source chosen by the parameters, the rotation and face-size filter
// applied to it, and the media the host has asked to play.
class Instance
{
public:
    // Null when the parameters name no camera type this library knows.
    static std::unique_ptr<Instance> create(const Params &params);

    void status(int &cameraOpened, int &width, int &height, int &facesPresent);
    bool image(int height, int width, std::uint8_t *buffer);
    bool persons(int capacity, std::int32_t *words, int &count);
    long long framesAnalysed();
    bool startMedia(const std::string &name, int durationSeconds);
    bool stopMedia(const std::string &name);

private:
    using Clock = std::chrono::steady_clock;

    Instance(std::unique_ptr<Source> source, int rotation, int minFace, int maxFace);
    void expireMedia();
    std::string playingList() const;
    bool swapsSides() const { return m_rotation == 1 || m_rotation == 2; }

    std::unique_ptr<Source> m_source;
    int m_rotation = 0;
    int m_minFace = 0;
    int m_maxFace = 100;
    std::vector<std::uint8_t> m_frame;
    std::map<std::string, Clock::time_point> m_media;
    // The scene moved on for a list the caller had no room for; its retry gets that list without moving again.
    bool m_undelivered = false;
    std::mutex m_mutex;
};

} // namespace analytics
