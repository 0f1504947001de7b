#pragma once

#include "netkernels.h"

#include <opencv2/core.hpp>

#include <array>
#include <string>
#include <vector>

namespace analytics {

struct FaceBox
{
    // Pixels of the picture the detector was given; may reach past its edges.
    float x = 0;
    float y = 0;
    float width = 0;
    float height = 0;
    float score = 0;
};

// Intersection over union of two boxes.
float iou(const FaceBox &a, const FaceBox &b);

// face-api's tiny face detector: a YOLO-style net (13 x 13 cells at 416, 5 anchors) of a 3x3 convolution and
// five separable convolutions with leaky ReLU and max pooling, and a 1x1 convolution to the boxes.
class TinyFaceDetector
{
public:
    bool load(const std::string &dir, std::string &error);
    // Faces in `region` of a BGR picture scaled so that `inputSize` is the side of the padded square (`square`)
    // or cut after the picture at multiples of 32; `step`: picture pixels per input pixel, `scale` its inverse,
    // as the authors' decoding computes it. Overlaps removed, best first.
    std::vector<FaceBox> detect(const cv::Mat &bgr, const cv::Rect &region, int inputSize, float step, float scale,
                                float minScore, bool square) const;

private:
    WeightSet m_weights;
    kernels::Conv m_conv0;
    std::array<kernels::Separable, 5> m_separable; // conv1 .. conv5
    kernels::Conv m_conv8;
};

} // namespace analytics
