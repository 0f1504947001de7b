#pragma once

// The building blocks the face networks' forward passes share: plain float maps (height x width x channels,
// channels innermost) and the layers the networks are made of, written so that the compiler vectorises the
// innermost loops over channels; the networks' input preprocessing; and tensor lookup by name and shape.
#include "weights.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <string>
#include <vector>

namespace analytics::kernels {

struct Map
{
    int h = 0;
    int w = 0;
    int c = 0;
    std::vector<float> v;

    // Every operation writes each value of its output: the old contents are not cleared.
    void reset(int height, int width, int channels)
    {
        h = height;
        w = width;
        c = channels;
        v.resize(size_t(h) * size_t(w) * size_t(c));
    }
    float *at(int y, int x) { return v.data() + (size_t(y) * size_t(w) + size_t(x)) * size_t(c); }
    const float *at(int y, int x) const { return v.data() + (size_t(y) * size_t(w) + size_t(x)) * size_t(c); }
};

struct Pad
{
    int top = 0;
    int left = 0;
    int bottom = 0;
    int right = 0;
};

// TensorFlow's "same": the output has ceil(in / stride) cells and the odd padding cell goes after.
inline Pad samePad(const Map &in, int k, int stride)
{
    const auto total = [&](int size) { return std::max(((size + stride - 1) / stride - 1) * stride + k - size, 0); };
    const int th = total(in.h);
    const int tw = total(in.w);
    return {th / 2, tw / 2, th - th / 2, tw - tw / 2};
}

constexpr Pad Around{1, 1, 1, 1};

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

// A convolution is a product of each output cell's window with the filters.
void convolve(const Map &in, const Conv &layer, int stride, Pad pad, Map &out);
// Depthwise 3x3 filter, then the pointwise 1x1 mix and the bias.
void separable(const Map &in, const Separable &layer, int stride, Pad pad, Map &out, Map &scratch);
void separableSame(const Map &in, const Separable &layer, int stride, Map &out, Map &scratch);
void maxPool(const Map &in, int k, int stride, Map &out);
void relu(Map &m);
void relu(const Map &in, Map &out);
void leaky(Map &m);
void add(Map &sum, const Map &other);
// The mean over the whole map (the networks' 7x7 average pool on a 7x7 map).
std::vector<float> average(const Map &in);
std::vector<float> dense(const std::vector<float> &in, const Conv &layer);
void softmax(std::vector<float> &v);
float sigmoid(float x);
// `region` of a BGR picture padded with black to a square (after the picture, or on both sides when
// `centred`), resized to size x size with TensorFlow's bilinear sampling, minus the RGB mean, over 255. With
// `square` false the padded square is cut after the picture at the next multiple of 32, sampled every `step`
// picture pixels when that is given.
void networkInput(const cv::Mat &bgr, const cv::Rect &region, int size, bool centred, const float (&mean)[3], Map &out,
                  bool square = true, float step = 0.0f);
// The convolutions use AVX2 where the processor has it; tests check the portable ones on such machines too.
void usePortableKernels(bool portable);

// Looks tensors up by name and expected shape; keeps the first failure.
class Binder
{
public:
    Binder(const WeightSet &set, std::string &error) : m_set(set), m_error(error) {}
    bool ok() const { return m_ok; }

    Conv conv(const std::string &prefix, int k, int in, int out)
    {
        return {take(prefix + "/filters", {k, k, in, out}), take(prefix + "/bias", {out}), k, in, out};
    }
    Separable separable(const std::string &prefix, int in, int out)
    {
        return {take(prefix + "/depthwise_filter", {3, 3, in, 1}), take(prefix + "/pointwise_filter", {1, 1, in, out}),
                take(prefix + "/bias", {out}), in, out};
    }
    Conv dense(const std::string &prefix, int in, int out)
    {
        return {take(prefix + "/weights", {in, out}), take(prefix + "/bias", {out}), 1, in, out};
    }

private:
    const float *take(const std::string &name, const std::vector<int> &shape)
    {
        if (!m_ok)
            return nullptr;
        const Tensor *t = m_set.get(name, shape, m_error);
        m_ok = t != nullptr;
        return t ? t->values.data() : nullptr;
    }

    const WeightSet &m_set;
    std::string &m_error;
    bool m_ok = true;
};

} // namespace analytics::kernels
