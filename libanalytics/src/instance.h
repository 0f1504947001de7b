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
    // The frame the current persons were found on, scaled like image(), and every face found on it, the
    // face-size filter not applied: a picture that must hide faces hides them all.
    bool analysedImage(int height, int width, std::uint8_t *buffer, int capacity, std::int32_t *words, int &count);
    long long framesAnalysed();
    long long framesCaptured();
    bool startMedia(const std::string &name, int durationSeconds);
    bool stopMedia(const std::string &name);

private:
    using Clock = std::chrono::steady_clock;

    Instance(std::unique_ptr<Source> source, int rotation, int minFace, int maxFace);
    void expireMedia();
    std::string playingList() const;
    bool swapsSides() const { return m_rotation == 1 || m_rotation == 2; }
    bool admits(const Person &person) const;
    // Scales the unrotated `sw` x `sh` frame in m_frame upright into the caller's buffer.
    void copyUpright(int sw, int sh, int height, int width, std::uint8_t *buffer) const;
    // Writes the persons that fit into capacity words, in upright coordinates; the number written.
    int writePersons(const std::vector<Person> &persons, int capacity, std::int32_t *words) const;

    std::unique_ptr<Source> m_source;
    int m_rotation = 0;
    int m_minFace = 0;
    int m_maxFace = 100;
    std::vector<std::uint8_t> m_frame;
    std::vector<Person> m_framePersons;
    std::map<std::string, Clock::time_point> m_media;
    // The scene moved on for a list the caller had no room for; its retry gets that list without moving again.
    bool m_undelivered = false;
    std::mutex m_mutex;
};

} // namespace analytics
