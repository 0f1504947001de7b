#pragma once

#include "agegendernet.h"
#include "expressionnet.h"
#include "tinyfacedetector.h"

#include <opencv2/core.hpp>

#include <array>
#include <string>
#include <vector>

namespace analytics {

struct FaceTraits
{
    float age = 0;  // years
    float male = 0; // probability
    std::array<float, ExpressionCount> expressions{};
};

// The three small networks published with face-api (tiny face detector, age and gender, expression; each in
// a file of its own, their shared layers in netkernels.h), run with our own forward passes on the weights the
// package ships. The arithmetic and the preprocessing follow
// the package's TensorFlow graph: pictures are padded to a square, resized with TensorFlow's bilinear
// sampling (no half-pixel centres), their RGB means subtracted and divided by 255.
class FaceNets
{
public:
    // Reads the three networks from `dir`; false with one line naming the faulty file otherwise.
    bool load(const std::string &dir, std::string &error);

    // Faces in a BGR picture whose score exceeds `minScore`, overlaps removed. `inputSize` (a multiple of 32)
    // is the side of the square the picture is scaled to. With `square` false the network sees only the
    // scaled picture padded to multiples of 32, not the whole square: the same faces for much less work on a
    // wide picture, though no longer exactly the authors' numbers.
    std::vector<FaceBox> detect(const cv::Mat &bgr, int inputSize, float minScore, bool square = true) const;
    // Faces in `region` of a BGR picture, scaled as detect() with `inputSize` scales the whole picture and padded
    // to multiples of 32; boxes in the picture's pixels. A tracked face is looked for in a small region around
    // it, and gets much the box the search of the whole picture would give it.
    std::vector<FaceBox> detectIn(const cv::Mat &bgr, const cv::Rect &region, int inputSize, float minScore) const;
    // The region of a BGR picture that a face detection covers, clipped to the picture and rounded down the
    // way the networks' authors crop faces; empty when nothing of it lies inside.
    static cv::Rect faceRegion(const FaceBox &box, int width, int height);
    // Age, gender and expression of the face in `region` of a BGR picture.
    FaceTraits classify(const cv::Mat &bgr, const cv::Rect &region) const;
    // The convolutions use AVX2 where the processor has it; tests check the portable ones on such machines too.
    static void usePortableKernels(bool portable);

private:
    TinyFaceDetector m_detector;
    AgeGenderNet m_ageGender;
    ExpressionNet m_expressions;
};

} // namespace analytics
