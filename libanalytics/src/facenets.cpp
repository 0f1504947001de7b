// The three face networks together, as the analysis uses them.
#include "facenets.h"

#include <algorithm>
#include <cmath>

namespace analytics {
namespace {

constexpr float FaceMean[3] = {122.782f, 117.001f, 104.298f};

} // namespace

void FaceNets::usePortableKernels(bool portable) { kernels::usePortableKernels(portable); }

bool FaceNets::load(const std::string &dir, std::string &error)
{
    // Short-circuits at the first failing network, so `error` names that one.
    return m_detector.load(dir, error) && m_ageGender.load(dir, error) && m_expressions.load(dir, error);
}

std::vector<FaceBox> FaceNets::detect(const cv::Mat &bgr, int inputSize, float minScore, bool square) const
{
    // The first factor maps network coordinates to pixels and the second maps pixels to network
    // coordinates. For a 640 x 480 picture at inputSize 416, side is 640 and one network step is
    // about 1.54 pixels.
    const int side = std::max(bgr.cols, bgr.rows);
    return m_detector.detect(bgr, cv::Rect(0, 0, bgr.cols, bgr.rows), inputSize, float(side) / float(inputSize),
                             float(inputSize) / float(side), minScore, square);
}

std::vector<FaceBox> FaceNets::detectIn(const cv::Mat &bgr, const cv::Rect &region, int inputSize, float minScore) const
{
    const cv::Rect inside = region & cv::Rect(0, 0, bgr.cols, bgr.rows);
    if (inside.empty() || inputSize <= 0)
        return {};
    // The very sampling steps of the search of the whole picture.
    const float step = float(std::max(bgr.cols, bgr.rows)) / float(inputSize);
    // The region's longer side is measured in network steps and rounded up to a multiple of 32.
    // For a 100 x 80 region with step 640/416, 100/step is 65, which becomes 96.
    const int extent = int(std::ceil(float(std::max(inside.width, inside.height)) / step));
    return m_detector.detect(bgr, inside, (extent + 31) / 32 * 32, step, 1.0f / step, minScore, false);
}

cv::Rect FaceNets::faceRegion(const FaceBox &box, int width, int height)
{
    // The box is clipped at the picture's edges. A box at x = -5 with width 20 starts at 0 with
    // width 15.
    const float x = std::max(box.x, 0.0f);
    const float y = std::max(box.y, 0.0f);
    const float w = std::min(box.x + box.width - x, float(width) - x);
    const float h = std::min(box.y + box.height - y, float(height) - y);
    const cv::Rect region(int(std::floor(x)), int(std::floor(y)), int(std::floor(w)), int(std::floor(h)));
    // An empty Rect when clipping leaves nothing.
    return region.width > 0 && region.height > 0 ? region : cv::Rect();
}

FaceTraits FaceNets::classify(const cv::Mat &bgr, const cv::Rect &region) const
{
    constexpr int Side = 112;
    kernels::Map input;
    // Both networks read the same prepared 112 x 112 input, so it is built once.
    kernels::networkInput(bgr, region, Side, true, FaceMean, input);
    FaceTraits traits;
    m_ageGender.run(input, traits.age, traits.male);
    traits.expressions = m_expressions.run(input);
    return traits;
}

} // namespace analytics
