#pragma once

#include <cstdint>
#include <vector>

namespace analytics {

struct Person
{
    int id = 0;
    int durationMs = 0;
    int ageGroup = 0;
    int gender = 0; // -1 unknown
    int emotion = 0;
    bool attentive = false;
    float size = 0.0f; // fraction of the frame's smaller side
    float x = 0.0f;    // face centre, fraction of the width
    float y = 0.0f;    // face centre, fraction of the height
};

// Where frames and persons come from. Sizes and coordinates are those of the unrotated picture.
class Source
{
public:
    virtual ~Source() = default;

    virtual bool isOpen() = 0;
    virtual int width() const = 0;
    virtual int height() const = 0;
    // Fills `bgr` with `width` x `height` pixels, blue first; false when no frame is available. The size
    // comes with the frame because a stream may change it between two calls.
    virtual bool frame(std::vector<std::uint8_t> &bgr, int &width, int &height) = 0;
    // The persons in front of the camera now; `advance` moves a stepped scene clock on.
    virtual std::vector<Person> persons(bool advance) = 0;
    // Frames analysed so far; a simulated scene counts the steps of its clock.
    virtual long long framesAnalysed() const = 0;
    // Frames the camera or stream has delivered so far; a simulated scene counts its pictures.
    virtual long long framesCaptured() const = 0;
    // The frame the current persons were found on, with those persons, so that a picture which must hide
    // faces hides them where they are in that picture. A rendered scene has its persons on every frame.
    virtual bool analysedFrame(std::vector<std::uint8_t> &bgr, int &width, int &height, std::vector<Person> &persons)
    {
        if (!frame(bgr, width, height))
            return false;
        persons = this->persons(false);
        return true;
    }
};

} // namespace analytics
