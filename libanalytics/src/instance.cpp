#include "instance.h"

#include "analytics_api.h"
#include "livesource.h"
#include "log.h"
#include "simscene.h"
#include "v4l2grabber.h"
#include "visionmodule.h"

#include <algorithm>
#include <cstring>

namespace analytics {
namespace {

constexpr int CameraTypeUsb = 1;
constexpr int CameraTypeStream = 4;
// Requests with either side above this are refused before the buffer is touched, which also bounds
// the byte count passed to memset.
constexpr int MaxImageSide = 8192;

// A source that never opens: an unknown stream or a camera that is not there.
class ClosedSource : public Source
{
public:
    // Keeps the requested size so status() still reports the dimensions the host asked for while
    // nothing is open.
    ClosedSource(int width, int height) : m_width(width), m_height(height) {}
    bool isOpen() override { return false; }
    int width() const override { return m_width; }
    int height() const override { return m_height; }
    bool frame(std::vector<std::uint8_t> &, int &, int &) override { return false; }
    std::vector<Person> persons(bool) override { return {}; }
    long long framesAnalysed() const override { return 0; }
    long long framesCaptured() const override { return 0; }

private:
    int m_width;
    int m_height;
};

// Carries a float's bits in an integer word of the person array; memcpy copies the bits without
// breaking strict aliasing rules.
std::int32_t floatWord(float value)
{
    std::int32_t word = 0;
    std::memcpy(&word, &value, sizeof word);
    return word;
}

// Only sides from 16 to 4096 are taken; for example 0 or 5000 falls back, so a width of 0 becomes
// 640.
int sideOrDefault(std::int64_t value, int fallback)
{
    return value >= 16 && value <= 4096 ? static_cast<int>(value) : fallback;
}

} // namespace

std::unique_ptr<Instance> Instance::create(const Params &params)
{
    // Keys used here: 1 camera index, 2 and 3 width and height, 4 camera type, 5 rotation in
    // quarter turns, 6 data folder, 15 stream URL, 16 and 17 face bounds.
    const std::int64_t type = params.intValue(4, 0);
    const int width = sideOrDefault(params.intValue(2, 640), 640);
    const int height = sideOrDefault(params.intValue(3, 480), 480);
    std::int64_t rotation = params.intValue(5, 0);
    if (rotation < 0 || rotation > 3) {
        logWarning("Unknown rotation " + std::to_string(rotation) + ", using none");
        rotation = 0;
    }
    // Bounds are percentages compared with size * 100 in admits(); clamping to -1..1000 keeps any
    // 64-bit value in range before it is narrowed to int.
    const int minFace = static_cast<int>(std::clamp<std::int64_t>(params.intValue(16, 0), -1, 1000));
    const int maxFace = static_cast<int>(std::clamp<std::int64_t>(params.intValue(17, 100), -1, 1000));

    VisionConfig vision;
    vision.rotation = static_cast<int>(rotation);
    // Keys 16 and 17 choose whom the host counts, not which faces are found: an analysed image lists every face
    // on its frame, so that the host can hide them all. The bounds apply to the person lists alone (admits()).
    vision.minFace = 0;
    vision.maxFace = 100;
    // The networks travel with the library's data files: key 6 is the folder an update archive's data/ fills.
    const std::string dataDir = params.stringValue(6);
    if (!dataDir.empty())
        vision.modelDir = dataDir + "/models";
    std::unique_ptr<Source> source;
    std::string error;
    if (type == CameraTypeUsb) {
        const std::int64_t index = params.intValue(1, 0);
        const VisionModule *module = nullptr;
        // Indices outside 0 to 2^20 never reach a grabber; like a missing vision module they get a
        // source that never opens, so the host still receives an instance.
        if (index < 0 || index >= (1 << 20)) {
            logError("Camera " + std::to_string(index) + " could not be opened");
            source = std::make_unique<ClosedSource>(width, height);
        } else if (!(module = visionModule(error))) {
            logError("Camera " + std::to_string(index) + " could not be opened: " + error);
            source = std::make_unique<ClosedSource>(width, height);
        } else {
            // A camera that is not there yet is looked for again until it is.
            source = std::make_unique<LiveSource>(
                std::make_unique<V4l2Grabber>(static_cast<int>(index), width, height, module->decodeJpeg),
                module->makeAnalysis(vision), width, height);
        }
    } else if (type == CameraTypeStream) {
        const std::string url = params.stringValue(15);
        SimConfig config;
        const VisionModule *module = nullptr;
        std::unique_ptr<FrameGrabber> stream;
        if (url.rfind("sim://", 0) == 0 && SimConfig::parse(url, config, error)) {
            source = std::make_unique<SimScene>(config, width, height);
            logInfo("Simulated scene " + Params::redactUrl(url));
        } else if (url.rfind("sim://", 0) != 0 && (module = visionModule(error)) &&
                   (stream = module->makeStreamGrabber(url, error))) {
            logInfo("Stream " + stream->describe());
            source = std::make_unique<LiveSource>(std::move(stream), module->makeAnalysis(vision), width, height);
        } else {
            logError("Could not open stream '" + Params::redactUrl(url) + "': " + error);
            source = std::make_unique<ClosedSource>(width, height);
        }
    } else {
        logError("Unknown camera type " + std::to_string(type));
        // Only an unknown type fails creation; a source that cannot open still yields an instance
        // reporting cameraOpened 0.
        return nullptr;
    }
    // The constructor is private, so make_unique cannot reach it.
    return std::unique_ptr<Instance>(new Instance(std::move(source), static_cast<int>(rotation), minFace, maxFace));
}

Instance::Instance(std::unique_ptr<Source> source, int rotation, int minFace, int maxFace)
    : m_source(std::move(source)), m_rotation(rotation), m_minFace(minFace), m_maxFace(maxFace)
{}

void Instance::status(int &cameraOpened, int &width, int &height, int &facesPresent)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    expireMedia();
    cameraOpened = m_source->isOpen() ? 1 : 0;
    // Quarter turns (rotation 1 or 2) report the source's sides swapped, matching what
    // copyUpright() produces.
    width = swapsSides() ? m_source->height() : m_source->width();
    height = swapsSides() ? m_source->width() : m_source->height();
    // Peeks with persons(false) so a status poll never moves the scene on, and the face-size
    // filter is not applied here.
    facesPresent = cameraOpened && !m_source->persons(false).empty() ? 1 : 0;
}

bool Instance::image(int height, int width, std::uint8_t *buffer)
{
    if (!buffer || width <= 0 || height <= 0 || width > MaxImageSide || height > MaxImageSide)
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    int sw = 0;
    int sh = 0;
    // The size check guarantees copyUpright() reads only inside m_frame; on any failure the caller
    // gets a black picture and false.
    if (!m_source->isOpen() || !m_source->frame(m_frame, sw, sh) || sw <= 0 || sh <= 0 ||
        m_frame.size() < static_cast<size_t>(sw) * sh * 3) {
        std::memset(buffer, 0, static_cast<size_t>(width) * height * 3);
        return false;
    }
    copyUpright(sw, sh, height, width, buffer);
    return true;
}

bool Instance::analysedImage(int height, int width, std::uint8_t *buffer, int capacity, std::int32_t *words, int &count)
{
    count = 0;
    if (!buffer || width <= 0 || height <= 0 || width > MaxImageSide || height > MaxImageSide)
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    int sw = 0;
    int sh = 0;
    // analysedFrame() fills m_framePersons with the persons found on that very frame, unfiltered
    // by admits().
    if (!m_source->isOpen() || !m_source->analysedFrame(m_frame, sw, sh, m_framePersons) || sw <= 0 || sh <= 0 ||
        m_frame.size() < static_cast<size_t>(sw) * sh * 3) {
        std::memset(buffer, 0, static_cast<size_t>(width) * height * 3);
        return false;
    }
    copyUpright(sw, sh, height, width, buffer);
    count = static_cast<int>(m_framePersons.size());
    // The picture is written even when the person words do not fit; false with count set tells the
    // caller how many slots it needed.
    return writePersons(m_framePersons, capacity, words) == count;
}

void Instance::copyUpright(int sw, int sh, int height, int width, std::uint8_t *buffer) const
{
    const size_t rowBytes = static_cast<size_t>(width) * 3;
    // The usual case, an upright frame asked for at its own size (the preview asks for every new frame).
    if (m_rotation == 0 && sw == width && sh == height) {
        std::memcpy(buffer, m_frame.data(), rowBytes * static_cast<size_t>(height));
        return;
    }
    const int rw = swapsSides() ? sh : sw; // rotated size
    const int rh = swapsSides() ? sw : sh;
    // Nearest-neighbour scaling from the rotated frame into the caller's size, rotation folded into the lookup.
    // The rotated column of each output column is the same on every row.
    std::vector<int> columns(static_cast<size_t>(width));
    for (int x = 0; x < width; ++x)
        columns[static_cast<size_t>(x)] = static_cast<int>(static_cast<long long>(x) * rw / width);
    const auto pixel = [this, sw](int sx, int sy) { return &m_frame[(static_cast<size_t>(sy) * sw + sx) * 3]; };
    for (int y = 0; y < height; ++y) {
        const int ry = static_cast<int>(static_cast<long long>(y) * rh / height);
        std::uint8_t *out = buffer + static_cast<size_t>(y) * rowBytes;
        for (int x = 0; x < width; ++x) {
            const int rx = columns[static_cast<size_t>(x)];
            const std::uint8_t *in = nullptr;
            switch (m_rotation) {
            // Clockwise turn: for a 640x480 frame the output's top-left reads source pixel (0,
            // 479), the frame's bottom-left corner.
            case 1: // +90, clockwise
                in = pixel(ry, sh - 1 - rx);
                break;
            case 2: // -90
                in = pixel(sw - 1 - ry, rx);
                break;
            // Half turn: both axes mirrored.
            case 3:
                in = pixel(sw - 1 - rx, sh - 1 - ry);
                break;
            default:
                in = pixel(rx, ry);
                break;
            }
            out[x * 3] = in[0];
            out[x * 3 + 1] = in[1];
            out[x * 3 + 2] = in[2];
        }
    }
}

bool Instance::admits(const Person &person) const
{
    // Size is a fraction; for example 0.25 becomes 25 and is admitted with the default bounds 0 to
    // 100.
    const float size = person.size * 100.0f;
    return size >= static_cast<float>(m_minFace) && size <= static_cast<float>(m_maxFace);
}

bool Instance::persons(int capacity, std::int32_t *words, int &count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A list the caller has no room for does not move the scene on, so its retry sees the same people.
    std::vector<Person> all = m_source->persons(false);
    std::vector<Person> kept;
    for (const Person &p : all)
        if (admits(p))
            kept.push_back(p);
    const long long needed = static_cast<long long>(kept.size()) * ANALYTICS_PERSON_WORDS;
    bool advanced = false;
    // Advances only when the peeked list fits, there is somewhere to write it (or nothing to
    // write), and no earlier advanced list is still owed.
    if (needed <= capacity && (words || kept.empty()) && !m_undelivered) {
        advanced = true;
        kept.clear();
        // The advanced list can be longer than the peek, so it may still not fit; m_undelivered
        // below covers that case.
        for (const Person &p : m_source->persons(true))
            if (admits(p))
                kept.push_back(p);
    }
    count = static_cast<int>(kept.size());
    const int fitting = writePersons(kept, capacity, words);
    // Set when this call failed to deliver after advancing, or an earlier advance is still owed;
    // for example a peek of two fits, the advance yields three, two are written, and the next call
    // returns the current list without advancing.
    m_undelivered = fitting != count && (m_undelivered || advanced);
    return fitting == count;
}

int Instance::writePersons(const std::vector<Person> &persons, int capacity, std::int32_t *words) const
{
    const int count = static_cast<int>(persons.size());
    // Partial slots are not written; a capacity of two and a half persons' words writes two, and a
    // null pointer writes none.
    const int fitting = capacity > 0 && words ? std::min(count, capacity / ANALYTICS_PERSON_WORDS) : 0;
    for (int i = 0; i < fitting; ++i) {
        const Person &p = persons[static_cast<size_t>(i)];
        float x = p.x;
        float y = p.y;
        // Maps frame-normalised positions into upright ones as copyUpright() does; for rotation 1
        // a person at the frame's top-left (0, 0) lands at (1, 0), the upright top-right.
        if (m_rotation == 1) {
            x = 1.0f - p.y;
            y = p.x;
        } else if (m_rotation == 2) {
            x = p.y;
            y = 1.0f - p.x;
        } else if (m_rotation == 3) {
            x = 1.0f - p.x;
            y = 1.0f - p.y;
        }
        std::int32_t *w = words + static_cast<size_t>(i) * ANALYTICS_PERSON_WORDS;
        // Word layout: id, duration, age group, gender, emotion, attentive flag, then size, x and
        // y as float bits.
        w[0] = p.id;
        w[1] = p.durationMs;
        w[2] = p.ageGroup;
        w[3] = p.gender;
        w[4] = p.emotion;
        w[5] = p.attentive ? 1 : 0;
        w[6] = floatWord(p.size);
        w[7] = floatWord(x);
        w[8] = floatWord(y);
    }
    return fitting;
}

long long Instance::framesAnalysed()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_source ? m_source->framesAnalysed() : 0;
}

long long Instance::framesCaptured()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_source ? m_source->framesCaptured() : 0;
}

bool Instance::startMedia(const std::string &name, int durationSeconds)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    expireMedia();
    // Expiry runs first so finished media are logged before this one and left out of the playing
    // list.
    if (name.empty() || durationSeconds <= 0) {
        logWarning("Refused to start media '" + name + "' for " + std::to_string(durationSeconds) + " s");
        return false;
    }
    // Starting a name that is already playing replaces its deadline rather than adding a second
    // entry.
    m_media[name] = Clock::now() + std::chrono::seconds(durationSeconds);
    logInfo("Media started: " + name + " for " + std::to_string(durationSeconds) + " s; playing: " + playingList());
    return true;
}

bool Instance::stopMedia(const std::string &name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    expireMedia();
    // An empty name stops everything and always succeeds.
    if (name.empty()) {
        m_media.clear();
        logInfo("All media stopped");
        return true;
    }
    if (m_media.erase(name) == 0) {
        logWarning("Media not playing: " + name);
        return false;
    }
    logInfo("Media stopped: " + name + "; playing: " + playingList());
    return true;
}

// Callers hold m_mutex; erase() returns the next iterator, so entries can be dropped while walking
// the map.
void Instance::expireMedia()
{
    const Clock::time_point now = Clock::now();
    for (auto it = m_media.begin(); it != m_media.end();) {
        if (it->second <= now) {
            logInfo("Media finished: " + it->first);
            it = m_media.erase(it);
        } else {
            ++it;
        }
    }
}

// Names come in the map's sorted order; "none" keeps log lines readable when nothing plays.
std::string Instance::playingList() const
{
    std::string list;
    for (const auto &entry : m_media)
        list += (list.empty() ? "" : ", ") + entry.first;
    return list.empty() ? "none" : list;
}

} // namespace analytics
