#include "tinyfacedetector.h"

#include <algorithm>
#include <cmath>

namespace analytics {
namespace {

using namespace kernels;

constexpr float DetectorMean[3] = {117.001f, 114.697f, 97.404f};
constexpr float Anchors[5][2] = {
    {1.603231f, 2.094468f}, {6.041143f, 7.080126f}, {2.882459f, 3.518061f},
    {4.266906f, 5.178857f}, {9.041765f, 10.66308f},
};
constexpr float OverlapLimit = 0.4f;

} // namespace

float iou(const FaceBox &a, const FaceBox &b)
{
    const float w = std::max(0.0f, std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x));
    const float h = std::max(0.0f, std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y));
    const float inter = w * h;
    return inter / (a.width * a.height + b.width * b.height - inter);
}

bool TinyFaceDetector::load(const std::string &dir, std::string &error)
{
    if (!m_weights.load(dir, "tiny_face_detector_model", error))
        return false;
    Binder d(m_weights, error);
    m_conv0 = d.conv("conv0", 3, 3, 16);
    for (int i = 0; i < 5; ++i)
        m_separable[size_t(i)] = d.separable("conv" + std::to_string(i + 1), 16 << i, 32 << i);
    m_conv8 = d.conv("conv8", 1, 512, 25);
    return d.ok();
}

std::vector<FaceBox> TinyFaceDetector::detect(const cv::Mat &bgr, const cv::Rect &region, int inputSize, float step,
                                              float scale, float minScore, bool square) const
{
    Map a, b, scratch;
    networkInput(bgr, region, inputSize, false, DetectorMean, a, square, square ? 0.0f : step);
    const int inputWidth = a.w;
    const int inputHeight = a.h;
    convolve(a, m_conv0, 1, {}, b);
    leaky(b);
    maxPool(b, 2, 2, a);
    for (size_t i = 0; i < m_separable.size(); ++i) {
        separable(a, m_separable[i], 1, Around, b, scratch);
        leaky(b);
        maxPool(b, 2, i + 1 < m_separable.size() ? 2 : 1, a);
    }
    convolve(a, m_conv8, 1, {}, b);

    // Positions in cells of the network's input, as fractions of the scaled picture, which fills only part
    // of that input.
    const float cellX = float(inputWidth) / float(b.w) / std::round(float(region.width) * scale);
    const float cellY = float(inputHeight) / float(b.h) / std::round(float(region.height) * scale);
    std::vector<FaceBox> found;
    for (int row = 0; row < b.h; ++row) {
        for (int col = 0; col < b.w; ++col) {
            const float *cell = b.at(row, col);
            for (int anchor = 0; anchor < 5; ++anchor) {
                const float *box = cell + anchor * 5;
                const float score = sigmoid(box[4]);
                if (score <= minScore)
                    continue;
                const float cx = (float(col) + sigmoid(box[0])) * cellX;
                const float cy = (float(row) + sigmoid(box[1])) * cellY;
                const float w = std::exp(box[2]) * Anchors[anchor][0] * cellX;
                const float h = std::exp(box[3]) * Anchors[anchor][1] * cellY;
                found.push_back({float(region.x) + (cx - w / 2) * float(region.width),
                                 float(region.y) + (cy - h / 2) * float(region.height), w * float(region.width),
                                 h * float(region.height), score});
            }
        }
    }
    // Best first; a box overlapping a better one by more than the limit is dropped.
    std::stable_sort(found.begin(), found.end(), [](const FaceBox &l, const FaceBox &r) { return l.score > r.score; });
    std::vector<FaceBox> kept;
    for (const FaceBox &f : found) {
        if (std::none_of(kept.begin(), kept.end(), [&f](const FaceBox &k) { return iou(k, f) > OverlapLimit; }))
            kept.push_back(f);
    }
    return kept;
}

} // namespace analytics
