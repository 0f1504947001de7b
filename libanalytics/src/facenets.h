#pragma once

#include "weights.h"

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

enum Expression { Neutral, Happy, Sad, Angry, Fearful, Disgusted, Surprised, ExpressionCount };

struct FaceTraits
{
    float age = 0;  // years
    float male = 0; // probability
    std::array<float, ExpressionCount> expressions{};
};

// The three small networks published with face-api (tiny face detector, age and gender, expression), run
// with our own forward passes on the weights the package ships. The arithmetic and the preprocessing follow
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

    struct Conv
    {
        const float *filters = nullptr; // [k, k, in, out]
        const float *bias = nullptr;
        int k = 0;
        int in = 0;
        int out = 0;
    };
    struct Separable
    {
        const float *depthwise = nullptr; // [3, 3, in, 1]
        const float *pointwise = nullptr; // [1, 1, in, out]
        const float *bias = nullptr;
        int in = 0;
        int out = 0;
    };

private:
    // `step`: picture pixels per input pixel; `scale`: its inverse, as the authors' decoding computes it.
    std::vector<FaceBox> detectRegion(const cv::Mat &bgr, const cv::Rect &region, int inputSize, float step,
                                      float scale, float minScore, bool square) const;

    WeightSet m_detectorWeights;
    WeightSet m_ageGenderWeights;
    WeightSet m_expressionWeights;

    struct Detector
    {
        Conv conv0;
        std::array<Separable, 5> separable; // conv1 .. conv5
        Conv conv8;
    } m_detector;

    struct ReductionBlock
    {
        Separable first;
        Separable second;
        Conv expansion;
    };
    struct AgeGender
    {
        Conv entry;
        std::array<ReductionBlock, 2> reductions;
        std::array<std::array<Separable, 3>, 2> mainBlocks;
        ReductionBlock exit;
        Separable exitSeparable;
        Conv age;    // 1x1 over the pooled features
        Conv gender; // 1x1 over the pooled features
    } m_ageGender;

    struct Expressions
    {
        Conv first;
        std::array<Separable, 3> firstRest;
        std::array<std::array<Separable, 4>, 3> dense; // dense1 .. dense3
        Conv classes;
    } m_expressions;
};

} // namespace analytics
