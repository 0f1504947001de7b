#include "facesearch.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace analytics {
namespace {

// The boxes (in network input pixels) the detector finds reliably; a tracked face is looked for at a scale that
// gives its box the middle size.
constexpr double LeastBox = 48.0;
constexpr double MostBox = 100.0;
constexpr double TrackedBox = 72.0;
// The sweep's levels reach down to boxes this wide in the frame (a face of about 32 pixels, the smallest counted),
// from the whole search's scale in equal steps of at most this ratio (about what one scale covers).
constexpr double SmallestBox = 28.0;
constexpr double LevelRatio = 2.7;
// Tiles of the sweep in input pixels, overlapping by more than the largest box so that every face lies whole in
// one of them; at most one tile per interval, each costing two to four searches of the whole frame.
constexpr int TileSide = 640;
constexpr int TileOverlap = 112;
constexpr long long TileIntervalMs = 500;
constexpr double LargestTileBox = 1.5 * MostBox;
// A tile is searched again once its grey thumbnail changed by this much on average (0-255).
constexpr int ThumbSide = 24;
constexpr double TileChange = 3.0;
constexpr float OverlapLimit = 0.4f;
constexpr float Inside = 0.6f;
// The coarse search also scores bodies and patterns as large faces: a face it alone finds counts when the
// network finds it again around there at the scale a tracked face is looked for at.
constexpr double ConfirmSpan = 1.6;

// Tile starts along one side of `length` input pixels, evenly spread, the last one flush with the end.
std::vector<int> tileStarts(int length)
{
    if (length <= TileSide)
        return {0};
    const int count = (length - TileOverlap + TileSide - TileOverlap - 1) / (TileSide - TileOverlap);
    std::vector<int> starts;
    for (int i = 0; i < count; ++i)
        starts.push_back(int(std::lround(double(i) * (length - TileSide) / (count - 1))));
    return starts;
}

cv::Mat thumbnail(const cv::Mat &bgr, const cv::Rect &region)
{
    cv::Mat small, gray;
    cv::resize(bgr(region), small, cv::Size(ThumbSide, ThumbSide), 0, 0, cv::INTER_AREA);
    cv::cvtColor(small, gray, cv::COLOR_BGR2GRAY);
    return gray;
}

// One face: the boxes overlap by more than the detector's own limit, or one lies mostly inside the other (a face
// holds no smaller face).
bool sameFace(const FaceBox &a, const FaceBox &b)
{
    const float w = std::max(0.0f, std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x));
    const float h = std::max(0.0f, std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y));
    const float smaller = std::min(a.width * a.height, b.width * b.height);
    return iou(a, b) > OverlapLimit || w * h > Inside * smaller;
}

} // namespace

void mergeFaces(std::vector<FaceBox> &faces, const std::vector<FaceBox> &more)
{
    for (const FaceBox &f : more) {
        auto same = std::find_if(faces.begin(), faces.end(), [&f](const FaceBox &g) { return sameFace(f, g); });
        if (same == faces.end())
            faces.push_back(f);
        else if (f.score > same->score)
            *same = f;
    }
}

std::vector<FaceBox> FaceSearch::whole(const cv::Mat &bgr) const
{
    std::vector<FaceBox> faces = m_nets.detect(bgr, MainSide, MinScore, false);
    const double longer = std::max(bgr.cols, bgr.rows);
    for (const FaceBox &coarse : m_nets.detect(bgr, CoarseSide, MinScore, false)) {
        if (std::any_of(faces.begin(), faces.end(), [&coarse](const FaceBox &f) { return sameFace(f, coarse); }))
            continue;
        const double side = coarse.width * ConfirmSpan;
        const cv::Rect around = cv::Rect(int(coarse.x + coarse.width / 2 - side / 2),
                                         int(coarse.y + coarse.height / 2 - side / 2), int(side), int(side)) &
                                cv::Rect({}, bgr.size());
        const int inputSize = int(std::lround(longer / (std::max(double(coarse.width), 1.0) / TrackedBox)));
        std::vector<FaceBox> again = m_nets.detectIn(bgr, around, inputSize, MinScore);
        again.erase(std::remove_if(again.begin(), again.end(),
                                   [&coarse](const FaceBox &f) { return iou(f, coarse) <= OverlapLimit; }),
                    again.end());
        mergeFaces(faces, again);
    }
    return faces;
}

double FaceSearch::trackStep(const FaceBox &face, const cv::Mat &bgr)
{
    const double main = double(std::max(bgr.cols, bgr.rows)) / MainSide;
    const double box = face.width / main;
    return box >= LeastBox && box <= MostBox ? main : std::max(double(face.width), 1.0) / TrackedBox;
}

void FaceSearch::plan(const cv::Size &frame)
{
    m_frame = frame;
    m_tiles.clear();
    m_next = 0;
    const int longer = std::max(frame.width, frame.height);
    const double finest = LeastBox * longer / SmallestBox / MainSide; // the finest level's scale over the main one
    const int levels = finest > 1.0 ? int(std::ceil(std::log(finest) / std::log(LevelRatio))) : 0;
    for (int level = 1; level <= levels; ++level) {
        const double side = MainSide * std::pow(finest, double(level) / levels);
        const double step = longer / side;
        const int inputWidth = int(std::ceil(frame.width / step));
        const int inputHeight = int(std::ceil(frame.height / step));
        for (int y : tileStarts(inputHeight)) {
            for (int x : tileStarts(inputWidth)) {
                const cv::Rect input(x, y, std::min(TileSide, inputWidth), std::min(TileSide, inputHeight));
                const cv::Rect region =
                    cv::Rect(cv::Point(int(std::floor(input.x * step)), int(std::floor(input.y * step))),
                             cv::Point(int(std::ceil(input.br().x * step)), int(std::ceil(input.br().y * step)))) &
                    cv::Rect({}, frame);
                m_tiles.push_back({region, int(std::lround(side)), {}});
            }
        }
    }
}

std::vector<FaceBox> FaceSearch::nextTile(const cv::Mat &bgr, long long timeMs)
{
    if (bgr.size() != m_frame)
        plan(bgr.size());
    if (m_tiles.empty())
        return {};
    // Tiles never searched go first, one per analysis; changed ones at most once per interval.
    const auto unseen = std::find_if(m_tiles.begin(), m_tiles.end(), [](const Tile &t) { return t.seen.empty(); });
    if (unseen != m_tiles.end()) {
        unseen->seen = thumbnail(bgr, unseen->region);
        return searchTile(bgr, *unseen);
    }
    if (timeMs - m_lastTileMs < TileIntervalMs)
        return {};
    for (size_t i = 0; i < m_tiles.size(); ++i) {
        Tile &tile = m_tiles[(m_next + i) % m_tiles.size()];
        cv::Mat now = thumbnail(bgr, tile.region);
        if (!tile.seen.empty()) {
            cv::Mat change;
            cv::absdiff(now, tile.seen, change);
            if (cv::mean(change)[0] <= TileChange)
                continue;
        }
        tile.seen = now;
        m_next = (m_next + i + 1) % m_tiles.size();
        m_lastTileMs = timeMs;
        return searchTile(bgr, tile);
    }
    return {};
}

// Boxes far larger than the level is for are the whole search's business; at this scale they are most often
// patterns that happen to look like a face.
std::vector<FaceBox> FaceSearch::searchTile(const cv::Mat &bgr, const Tile &tile) const
{
    std::vector<FaceBox> faces = m_nets.detectIn(bgr, tile.region, tile.inputSize, MinScore);
    const double most = LargestTileBox * std::max(bgr.cols, bgr.rows) / tile.inputSize;
    faces.erase(std::remove_if(faces.begin(), faces.end(), [most](const FaceBox &f) { return f.width > most; }),
                faces.end());
    return faces;
}

void FaceSearch::reset()
{
    m_frame = {};
    m_tiles.clear();
}

} // namespace analytics
