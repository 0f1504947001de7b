#include "simscene.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace analytics {
namespace {

constexpr int MaxPersons = 100;
constexpr int MaxSide = 4096;
constexpr long long MinVisitMs = 5000;
constexpr long long MaxVisitMs = 30000;
constexpr long long MinGapMs = 1000;
constexpr long long MaxGapMs = 8000;
constexpr long long EmotionPeriodMs = 3000;
constexpr long long AttentionPeriodMs = 1500;

std::uint64_t splitmix(std::uint64_t &state)
{
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

long long uniform(std::uint64_t &state, long long lo, long long hi)
{
    return lo + static_cast<long long>(splitmix(state) % static_cast<std::uint64_t>(hi - lo + 1));
}

float uniformFloat(std::uint64_t &state, float lo, float hi)
{
    const double unit = static_cast<double>(splitmix(state) >> 11) / static_cast<double>(1ULL << 53);
    return lo + static_cast<float>(unit) * (hi - lo);
}

std::uint64_t hashOf(std::uint64_t a, std::uint64_t b)
{
    std::uint64_t state = a * 0x100000001b3ULL ^ b;
    return splitmix(state);
}

bool parseNumber(const std::string &text, long long lo, long long hi, long long &out)
{
    if (text.empty() || text.size() > 19)
        return false;
    char *end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || v < lo || v > hi)
        return false;
    out = v;
    return true;
}

// 3x5 digit glyphs, one row per 3 bits, for the id labels above the faces.
constexpr unsigned short Glyphs[10] = {0x7B6F, 0x2C97, 0x73E7, 0x73CF, 0x5BC9, 0x79CF, 0x79EF, 0x7249, 0x7BEF, 0x7BCF};

void putPixel(std::vector<std::uint8_t> &bgr, int w, int h, int x, int y, const std::uint8_t *color)
{
    if (x < 0 || y < 0 || x >= w || y >= h)
        return;
    std::uint8_t *p = &bgr[(static_cast<size_t>(y) * w + x) * 3];
    p[0] = color[0];
    p[1] = color[1];
    p[2] = color[2];
}

void fillDisc(std::vector<std::uint8_t> &bgr, int w, int h, int cx, int cy, int r, const std::uint8_t *color)
{
    for (int y = std::max(0, cy - r); y <= std::min(h - 1, cy + r); ++y)
        for (int x = std::max(0, cx - r); x <= std::min(w - 1, cx + r); ++x)
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r)
                putPixel(bgr, w, h, x, y, color);
}

void drawNumber(std::vector<std::uint8_t> &bgr, int w, int h, int left, int top, int scale, int number)
{
    static const std::uint8_t white[3] = {255, 255, 255};
    const std::string digits = std::to_string(number);
    for (size_t i = 0; i < digits.size(); ++i) {
        const unsigned short glyph = Glyphs[digits[i] - '0'];
        for (int row = 0; row < 5; ++row)
            for (int col = 0; col < 3; ++col)
                if (glyph & (1 << ((4 - row) * 3 + (2 - col))))
                    for (int dy = 0; dy < scale; ++dy)
                        for (int dx = 0; dx < scale; ++dx)
                            putPixel(bgr, w, h, left + static_cast<int>(i) * 4 * scale + col * scale + dx,
                                     top + row * scale + dy, white);
    }
}

} // namespace

bool SimConfig::parse(const std::string &url, SimConfig &config, std::string &error)
{
    static const std::string scheme = "sim://";
    if (url.compare(0, scheme.size(), scheme) != 0) {
        error = "not a sim:// URL";
        return false;
    }
    SimConfig parsed;
    std::string rest = url.substr(scheme.size());
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    size_t pos = 0;
    while (pos < rest.size()) {
        size_t end = rest.find('&', pos);
        if (end == std::string::npos)
            end = rest.size();
        const std::string item = rest.substr(pos, end - pos);
        pos = end + 1;
        if (item.empty())
            continue;
        const size_t eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        long long n = 0;
        if (key == "persons" && parseNumber(value, 0, MaxPersons, n)) {
            parsed.persons = static_cast<int>(n);
        } else if (key == "seed" && parseNumber(value, 0, 9223372036854775807LL, n)) {
            parsed.seed = static_cast<std::uint64_t>(n);
        } else if (key == "step" && parseNumber(value, 1, 3600000, n)) {
            parsed.stepMs = static_cast<int>(n);
        } else if (key == "open" && parseNumber(value, 0, 1, n)) {
            parsed.open = n == 1;
        } else if (key == "lost" && parseNumber(value, 0, 86400000, n)) {
            parsed.lostAfterMs = n;
        } else if (key == "size") {
            const size_t x = value.find('x');
            long long w = 0;
            long long h = 0;
            if (x == std::string::npos || !parseNumber(value.substr(0, x), 16, MaxSide, w) ||
                !parseNumber(value.substr(x + 1), 16, MaxSide, h)) {
                error = "bad size '" + value + "'";
                return false;
            }
            parsed.width = static_cast<int>(w);
            parsed.height = static_cast<int>(h);
        } else {
            error = "bad parameter '" + item + "'";
            return false;
        }
    }
    config = parsed;
    return true;
}

SimScene::SimScene(const SimConfig &config, int width, int height)
    : m_config(config),
      m_width(config.width > 0 ? config.width : (width >= 16 && width <= MaxSide ? width : 640)),
      m_height(config.height > 0 ? config.height : (height >= 16 && height <= MaxSide ? height : 480))
{
    m_slots.resize(static_cast<size_t>(m_config.persons));
    for (size_t i = 0; i < m_slots.size(); ++i) {
        m_slots[i].rng = hashOf(m_config.seed, i + 1);
        // Everybody is in the room when the scene starts.
        newVisit(m_slots[i], 0);
    }
}

long long SimScene::sceneTimeMs() const
{
    if (m_config.stepMs > 0)
        return m_stepTime;
    // Like a camera, the wall-clock scene moves on 25 times a second: asked more often, it gives the same picture.
    const long long elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - m_born).count();
    return elapsed - elapsed % FrameIntervalMs;
}

long long SimScene::framesCaptured() const
{
    if (m_config.stepMs > 0)
        return m_steps.load();
    std::lock_guard<std::mutex> lock(m_mutex);
    return sceneTimeMs() / FrameIntervalMs;
}

bool SimScene::isOpen()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_config.open)
        return false;
    return m_config.lostAfterMs < 0 || sceneTimeMs() < m_config.lostAfterMs;
}

void SimScene::newVisit(Slot &slot, long long start)
{
    slot.start = start;
    slot.end = start + uniform(slot.rng, MinVisitMs, MaxVisitMs);
    ++slot.visit;
    slot.ageGroup = static_cast<int>(uniform(slot.rng, 0, 3));
    const long long g = uniform(slot.rng, 0, 19);
    slot.gender = g == 0 ? -1 : static_cast<int>(g % 2);
    slot.baseEmotion = static_cast<int>(uniform(slot.rng, 0, 3));
    slot.size = uniformFloat(slot.rng, 0.08f, 0.35f);
    slot.x0 = uniformFloat(slot.rng, 0.15f, 0.85f);
    slot.y0 = uniformFloat(slot.rng, 0.25f, 0.75f);
    slot.x1 = uniformFloat(slot.rng, 0.15f, 0.85f);
    slot.y1 = uniformFloat(slot.rng, 0.25f, 0.75f);
}

void SimScene::advanceSlotsTo(long long t)
{
    for (Slot &slot : m_slots)
        while (t >= slot.end) {
            const long long gap = uniform(slot.rng, MinGapMs, MaxGapMs);
            newVisit(slot, slot.end + gap);
        }
}

std::vector<Person> SimScene::personsAt(long long t) const
{
    std::vector<Person> result;
    const int count = static_cast<int>(m_slots.size());
    for (int i = 0; i < count; ++i) {
        const Slot &slot = m_slots[static_cast<size_t>(i)];
        if (t < slot.start || t >= slot.end)
            continue;
        Person p;
        p.id = (slot.visit - 1) * count + i + 1;
        p.durationMs = static_cast<int>(t - slot.start);
        p.ageGroup = slot.ageGroup;
        p.gender = slot.gender;
        const std::uint64_t id = static_cast<std::uint64_t>(p.id);
        const std::uint64_t mood = hashOf(id, static_cast<std::uint64_t>(t / EmotionPeriodMs));
        p.emotion = mood % 3 == 0 ? static_cast<int>(mood % 4) : slot.baseEmotion;
        p.attentive = hashOf(id + 7919, static_cast<std::uint64_t>(t / AttentionPeriodMs)) % 5 < 3;
        const float progress = static_cast<float>(t - slot.start) / static_cast<float>(slot.end - slot.start);
        p.x = slot.x0 + (slot.x1 - slot.x0) * progress;
        p.y = slot.y0 + (slot.y1 - slot.y0) * progress;
        // Walking towards the camera and back makes the face grow and shrink a little.
        p.size = slot.size * (1.0f + 0.15f * std::sin(progress * 3.14159265f));
        result.push_back(p);
    }
    std::sort(result.begin(), result.end(), [](const Person &a, const Person &b) { return a.id < b.id; });
    return result;
}

std::vector<Person> SimScene::persons(bool advance)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (advance)
        ++m_steps;
    if (advance && m_config.stepMs > 0)
        m_stepTime += m_config.stepMs;
    const long long t = sceneTimeMs();
    if (!m_config.open || (m_config.lostAfterMs >= 0 && t >= m_config.lostAfterMs))
        return {};
    advanceSlotsTo(t);
    return personsAt(t);
}

bool SimScene::frame(std::vector<std::uint8_t> &bgr, int &width, int &height)
{
    std::vector<Person> people;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const long long t = sceneTimeMs();
        if (!m_config.open || (m_config.lostAfterMs >= 0 && t >= m_config.lostAfterMs))
            return false;
        advanceSlotsTo(t);
        people = personsAt(t);
    }
    const int w = m_width;
    const int h = m_height;
    width = w;
    height = h;
    bgr.resize(static_cast<size_t>(w) * h * 3);
    const int floor = h * 3 / 4;
    for (int y = 0; y < h; ++y) {
        std::uint8_t color[3];
        if (y < floor) {
            const int shade = 60 + 60 * y / floor;
            color[0] = static_cast<std::uint8_t>(shade + 30);
            color[1] = static_cast<std::uint8_t>(shade + 10);
            color[2] = static_cast<std::uint8_t>(shade);
        } else {
            color[0] = 50;
            color[1] = 70;
            color[2] = 90;
        }
        std::uint8_t *row = &bgr[static_cast<size_t>(y) * w * 3];
        for (int x = 0; x < w; ++x) {
            row[x * 3] = color[0];
            row[x * 3 + 1] = color[1];
            row[x * 3 + 2] = color[2];
        }
    }

    static const std::uint8_t skin[3] = {140, 180, 225};
    static const std::uint8_t dark[3] = {40, 40, 40};
    const int side = std::min(w, h);
    for (const Person &p : people) {
        const int cx = static_cast<int>(p.x * static_cast<float>(w));
        const int cy = static_cast<int>(p.y * static_cast<float>(h));
        const int r = std::max(4, static_cast<int>(p.size * static_cast<float>(side) / 2.0f));
        fillDisc(bgr, w, h, cx, cy, r, skin);
        const int eye = std::max(1, r / 6);
        const int eyeDx = p.attentive ? r / 3 : r / 4;
        fillDisc(bgr, w, h, cx - eyeDx, cy - r / 4, eye, dark);
        fillDisc(bgr, w, h, cx + eyeDx, cy - r / 4, eye, dark);
        const int mouth = p.emotion == 1 ? r / 2 : r / 4;
        for (int x = cx - mouth; x <= cx + mouth; ++x)
            for (int dy = 0; dy < std::max(1, r / 12); ++dy)
                putPixel(bgr, w, h, x, cy + r / 2 + dy, dark);
        const int scale = std::max(1, r / 12);
        drawNumber(bgr, w, h, cx - r / 2, cy - r - 6 * scale, scale, p.id);
    }
    return true;
}

} // namespace analytics
