#pragma once

#include "facenets.h"

#include <opencv2/core.hpp>

#include <vector>

namespace analytics {

// Where and at which scales the detector network looks. The network finds faces whose box is roughly 48 to 100
// pixels of its input: the whole frame is searched at two scales (its longer side at 416 and, for faces close to
// the camera, at 224), and faces too small for those are looked for by a sweep over tiles of the frame scaled up
// (levels down to boxes of 28 frame pixels): every tile once, one per analysis, then a tile at a time only where
// the picture changed since that tile was last searched. Faces it finds are tracked at a scale that suits them.
class FaceSearch
{
public:
    explicit FaceSearch(const FaceNets &nets) : m_nets(nets) {}

    // The whole frame at the main and the coarse scale, overlaps merged.
    std::vector<FaceBox> whole(const cv::Mat &bgr) const;
    // Picture pixels per network input pixel for looking for `face` again: the whole search's own step where
    // the face suits it (so that the box matches that search's), else a step that gives the box a size the
    // network finds well.
    static double trackStep(const FaceBox &face, const cv::Mat &bgr);
    // The next due tile of the sweep for small faces, searched; empty when none is due (or the frame is small
    // enough for the whole search to see the smallest faces counted).
    std::vector<FaceBox> nextTile(const cv::Mat &bgr, long long timeMs);
    // Forgets what the tiles showed, for a source that was lost.
    void reset();

    static constexpr int MainSide = 416;
    static constexpr int CoarseSide = 224;
    static constexpr float MinScore = 0.4f;

private:
    struct Tile
    {
        cv::Rect region; // in the frame
        int inputSize = 0;
        cv::Mat seen; // the tile's grey thumbnail when it was last searched
    };
    void plan(const cv::Size &frame);
    std::vector<FaceBox> searchTile(const cv::Mat &bgr, const Tile &tile) const;

    const FaceNets &m_nets;
    cv::Size m_frame;
    std::vector<Tile> m_tiles;
    size_t m_next = 0;
    long long m_lastTileMs = 0;
};

// Adds the faces of `more` that do not overlap a better one already in `faces` by more than the detector's own
// limit.
void mergeFaces(std::vector<FaceBox> &faces, const std::vector<FaceBox> &more);

} // namespace analytics
