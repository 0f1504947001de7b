#pragma once

#include "grabber.h"
#include "source.h"

#include <memory>
#include <string>
#include <vector>

namespace analytics {

struct VisionConfig
{
    int rotation = 0; // as parameter key 5
    int minFace = 0;  // face size x 100, as keys 16 and 17
    int maxFace = 100;
    // Folder with the face networks; empty for none. Without usable networks faces are found with the
    // cascades and age and gender stay unknown.
    std::string modelDir;
};

// Face detection, tracking, attention, age, gender and emotion on frames of a real camera. Not thread-safe: one
// analysis thread owns it.
class FaceAnalyser
{
public:
    explicit FaceAnalyser(const VisionConfig &config);
    ~FaceAnalyser();
    FaceAnalyser(const FaceAnalyser &) = delete;
    FaceAnalyser &operator=(const FaceAnalyser &) = delete;

    // False when the detector models could not be loaded: frames then show nobody.
    bool isReady() const;
    // Finds the faces in `frame` (taken at `timeMs`), updates the tracks and returns the persons in the
    // coordinates of the unrotated frame.
    std::vector<Person> analyse(const Frame &frame, long long timeMs);
    // Nobody is tracked and the last frame looked like the one before: the scene may be analysed slowly.
    bool isQuiet() const;
    // Forgets every track, for a source that was lost.
    void reset();

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace analytics
