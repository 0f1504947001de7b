// Forward passes of the face networks on plain float maps (height x width x channels, channels innermost),
// written so that the compiler vectorises the innermost loops over channels.
#include "facenets.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numeric>

namespace analytics {
namespace {

using Conv = FaceNets::Conv;
using Separable = FaceNets::Separable;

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
Pad samePad(const Map &in, int k, int stride)
{
    const auto total = [&](int size) { return std::max(((size + stride - 1) / stride - 1) * stride + k - size, 0); };
    const int th = total(in.h);
    const int tw = total(in.w);
    return {th / 2, tw / 2, th - th / 2, tw - tw / 2};
}

constexpr Pad Around{1, 1, 1, 1};

// Calls visit(input cell, tap) for each cell of the k x k window of output cell (oy, ox) that lies inside `in`.
template<typename Visit>
void window(const Map &in, int oy, int ox, int k, int stride, Pad pad, Visit &&visit)
{
    for (int ky = 0; ky < k; ++ky) {
        const int iy = oy * stride - pad.top + ky;
        if (iy < 0 || iy >= in.h)
            continue;
        for (int kx = 0; kx < k; ++kx) {
            const int ix = ox * stride - pad.left + kx;
            if (ix >= 0 && ix < in.w)
                visit(in.at(iy, ix), ky * k + kx);
        }
    }
}

// GCC's vector extension: four floats fill an SSE register, eight an AVX2 one. (Eight-float vectors without AVX2
// are emulated through memory, several times slower than plain loops.)
typedef float Vec4 __attribute__((vector_size(16)));
typedef float Vec8 __attribute__((vector_size(32)));
constexpr size_t Lanes = 16;

// out[r][c0 .. c0 + 16) = bias + in[r] x weights for `Cells` cells at once: the sums of all of them stay in
// registers while each row of weights is read once for all of them.
template<typename Vec, int Cells>
[[gnu::always_inline]] inline void cellBlock(const float *const *in, float *const *out, size_t k, const float *weights,
                                             size_t co, size_t c0, const float *bias)
{
    constexpr int Width = sizeof(Vec) / sizeof(float);
    constexpr int Parts = Lanes / Width;
    Vec acc[Cells][Parts];
    Vec w[Parts];
#pragma GCC unroll 4
    for (int v = 0; v < Parts; ++v)
        std::memcpy(&w[v], bias + c0 + v * Width, sizeof(Vec));
#pragma GCC unroll 8
    for (int r = 0; r < Cells; ++r) {
#pragma GCC unroll 4
        for (int v = 0; v < Parts; ++v)
            acc[r][v] = w[v];
    }
    const float *row = weights + c0;
    for (size_t j = 0; j < k; ++j, row += co) {
#pragma GCC unroll 4
        for (int v = 0; v < Parts; ++v)
            std::memcpy(&w[v], row + v * Width, sizeof(Vec));
#pragma GCC unroll 8
        for (int r = 0; r < Cells; ++r) {
            const float a = in[r][j];
#pragma GCC unroll 4
            for (int v = 0; v < Parts; ++v)
                acc[r][v] += a * w[v];
        }
    }
#pragma GCC unroll 8
    for (int r = 0; r < Cells; ++r) {
#pragma GCC unroll 4
        for (int v = 0; v < Parts; ++v)
            std::memcpy(out[r] + c0 + v * Width, &acc[r][v], sizeof(Vec));
    }
}

// out[i] = bias + in[i] x weights (k x co, rows in the order of in[i]'s values) for `cells` cells.
template<typename Vec, int Cells>
[[gnu::always_inline]] inline void multiplyCells(const float *const *in, float *const *out, size_t cells, size_t k,
                                                 const float *weights, const float *bias, size_t co)
{
    const size_t blocked = co - co % Lanes;
    for (size_t c0 = 0; c0 < blocked; c0 += Lanes) {
        size_t i = 0;
        for (; i + Cells <= cells; i += Cells)
            cellBlock<Vec, Cells>(in + i, out + i, k, weights, co, c0, bias);
        for (; i < cells; ++i)
            cellBlock<Vec, 1>(in + i, out + i, k, weights, co, c0, bias);
    }
    if (blocked == co)
        return;
    for (size_t i = 0; i < cells; ++i) {
        float *o = out[i];
        std::copy(bias + blocked, bias + co, o + blocked);
        const float *w = weights;
        for (size_t j = 0; j < k; ++j, w += co) {
            const float a = in[i][j];
            for (size_t c = blocked; c < co; ++c)
                o[c] += a * w[c];
        }
    }
}

// Two cells (8 of SSE's sixteen 4-float registers for the sums); four with AVX2 (8 of its 8-float registers).
void multiplyDefault(const float *const *in, float *const *out, size_t cells, size_t k, const float *weights,
                     const float *bias, size_t co)
{
    multiplyCells<Vec4, 2>(in, out, cells, k, weights, bias, co);
}

__attribute__((target("avx2,fma"))) void multiplyAvx2(const float *const *in, float *const *out, size_t cells, size_t k,
                                                      const float *weights, const float *bias, size_t co)
{
    multiplyCells<Vec8, 4>(in, out, cells, k, weights, bias, co);
}

bool hasAvx2()
{
    // Asked from a static initialiser, which may run before the compiler's own processor detection.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

std::atomic<bool> wideKernels{hasAvx2()};

void multiply(const float *const *in, float *const *out, size_t cells, size_t k, const float *weights,
              const float *bias, size_t co)
{
    (wideKernels.load(std::memory_order_relaxed) ? multiplyAvx2 : multiplyDefault)(in, out, cells, k, weights, bias,
                                                                                   co);
}

// A convolution is a product of each output cell's window (taps in order, channels within) with the filters
// ([k, k, in, out] is a (k * k * in) x out matrix). A 1x1 convolution without padding reads the cells in place;
// otherwise the windows of one output row are copied out, zeros where they reach into the padding.
void convolve(const Map &in, const Conv &layer, int stride, Pad pad, Map &out)
{
    const int k = layer.k;
    out.reset((in.h + pad.top + pad.bottom - k) / stride + 1, (in.w + pad.left + pad.right - k) / stride + 1,
              layer.out);
    const size_t ci = size_t(layer.in);
    const size_t taps = size_t(k) * size_t(k) * ci;
    const bool inPlace = k == 1 && pad.top == 0 && pad.left == 0;
    std::vector<const float *> sources(size_t(out.w));
    std::vector<float *> targets(size_t(out.w));
    std::vector<float> windows(inPlace ? 0 : size_t(out.w) * taps);
    for (int oy = 0; oy < out.h; ++oy) {
        for (int ox = 0; ox < out.w; ++ox) {
            targets[size_t(ox)] = out.at(oy, ox);
            if (inPlace) {
                sources[size_t(ox)] = in.at(oy * stride, ox * stride);
                continue;
            }
            float *w = windows.data() + size_t(ox) * taps;
            sources[size_t(ox)] = w;
            for (int ky = 0; ky < k; ++ky) {
                const int iy = oy * stride - pad.top + ky;
                for (int kx = 0; kx < k; ++kx, w += ci) {
                    const int ix = ox * stride - pad.left + kx;
                    if (iy >= 0 && iy < in.h && ix >= 0 && ix < in.w)
                        std::copy(in.at(iy, ix), in.at(iy, ix) + ci, w);
                    else
                        std::fill(w, w + ci, 0.0f);
                }
            }
        }
        multiply(sources.data(), targets.data(), size_t(out.w), taps, layer.filters, layer.bias, size_t(layer.out));
    }
}

// Depthwise 3x3 filter, then the pointwise 1x1 mix and the bias.
void separable(const Map &in, const Separable &layer, int stride, Pad pad, Map &out, Map &scratch)
{
    scratch.reset((in.h + pad.top + pad.bottom - 3) / stride + 1, (in.w + pad.left + pad.right - 3) / stride + 1, in.c);
    const int ch = in.c;
    for (int oy = 0; oy < scratch.h; ++oy) {
        for (int ox = 0; ox < scratch.w; ++ox) {
            float *__restrict o = scratch.at(oy, ox);
            std::fill(o, o + ch, 0.0f);
            window(in, oy, ox, 3, stride, pad, [&](const float *__restrict p, int tap) {
                const float *__restrict wk = layer.depthwise + size_t(tap * ch);
                for (int c = 0; c < ch; ++c)
                    o[c] += p[c] * wk[c];
            });
        }
    }
    convolve(scratch, {layer.pointwise, layer.bias, 1, layer.in, layer.out}, 1, {}, out);
}

void separableSame(const Map &in, const Separable &layer, int stride, Map &out, Map &scratch)
{
    separable(in, layer, stride, samePad(in, 3, stride), out, scratch);
}

void maxPool(const Map &in, int k, int stride, Map &out)
{
    const Pad pad = samePad(in, k, stride);
    out.reset((in.h + stride - 1) / stride, (in.w + stride - 1) / stride, in.c);
    std::fill(out.v.begin(), out.v.end(), -INFINITY);
    for (int oy = 0; oy < out.h; ++oy) {
        for (int ox = 0; ox < out.w; ++ox) {
            float *__restrict o = out.at(oy, ox);
            window(in, oy, ox, k, stride, pad, [&](const float *__restrict p, int) {
                for (int c = 0; c < in.c; ++c)
                    o[c] = std::max(o[c], p[c]);
            });
        }
    }
}

void relu(Map &m)
{
    for (float &x : m.v)
        x = std::max(x, 0.0f);
}

void relu(const Map &in, Map &out)
{
    out.reset(in.h, in.w, in.c);
    std::transform(in.v.begin(), in.v.end(), out.v.begin(), [](float x) { return std::max(x, 0.0f); });
}

void leaky(Map &m)
{
    for (float &x : m.v)
        x = std::max(x, 0.1f * x);
}

void add(Map &sum, const Map &other)
{
    for (size_t i = 0; i < sum.v.size(); ++i)
        sum.v[i] += other.v[i];
}

// The mean over the whole map (the networks' 7x7 average pool on a 7x7 map).
std::vector<float> average(const Map &in)
{
    std::vector<float> mean(size_t(in.c), 0.0f);
    for (int y = 0; y < in.h; ++y)
        for (int x = 0; x < in.w; ++x)
            for (int c = 0; c < in.c; ++c)
                mean[size_t(c)] += in.at(y, x)[c];
    for (float &m : mean)
        m /= float(in.h * in.w);
    return mean;
}

std::vector<float> dense(const std::vector<float> &in, const Conv &layer)
{
    std::vector<float> out(layer.bias, layer.bias + layer.out);
    for (int i = 0; i < layer.in; ++i)
        for (int o = 0; o < layer.out; ++o)
            out[size_t(o)] += in[size_t(i)] * layer.filters[size_t(i) * size_t(layer.out) + size_t(o)];
    return out;
}

void softmax(std::vector<float> &v)
{
    const float top = *std::max_element(v.begin(), v.end());
    float sum = 0;
    for (float &x : v)
        sum += (x = std::exp(x - top));
    for (float &x : v)
        x /= sum;
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// `region` of a BGR picture padded with black to a square (after the picture, or on both sides when
// `centred`), resized to size x size with TensorFlow's bilinear sampling, minus the RGB mean, over 255. With
// `square` false the padded square is cut after the picture at the next multiple of 32.
void networkInput(const cv::Mat &bgr, const cv::Rect &region, int size, bool centred, const float (&mean)[3], Map &out,
                  bool square = true, float step = 0.0f)
{
    const int side = std::max(region.width, region.height);
    const int diff = std::abs(region.width - region.height);
    // The padding after the picture is half the difference rounded half up; the rest goes before.
    const int before = centred ? diff - (diff + 1) / 2 : 0;
    const int offX = region.width < region.height ? before : 0;
    const int offY = region.height < region.width ? before : 0;
    // Picture pixels per input pixel: given, or what fits the square into size x size.
    const float scale = step > 0.0f ? step : float(side) / float(size);
    const auto cut = [&](int extent) {
        return square ? size : std::min(size, (int(std::ceil(float(extent) / scale)) + 31) / 32 * 32);
    };
    out.reset(cut(region.height), cut(region.width), 3);
    // Per output column: the byte offsets of its two source pixels in a row (-1 for the black padding).
    struct Tap
    {
        int left;
        int right;
        float fraction;
    };
    std::vector<Tap> columns(static_cast<size_t>(out.w));
    const auto column = [&](int x) {
        return x - offX >= 0 && x - offX < region.width ? 3 * (region.x + x - offX) : -1;
    };
    for (int x = 0; x < out.w; ++x) {
        const float sx = float(x) * scale;
        const int x0 = int(std::floor(sx));
        columns[size_t(x)] = {column(x0), column(std::min(x0 + 1, side - 1)), sx - float(x0)};
    }
    const auto row = [&](int y) -> const std::uint8_t * {
        return y - offY >= 0 && y - offY < region.height ? bgr.ptr<std::uint8_t>(region.y + y - offY) : nullptr;
    };
    const auto pixel = [](const std::uint8_t *line, int at, int channel) {
        return line && at >= 0 ? float(line[at + 2 - channel]) : 0.0f;
    };
    for (int y = 0; y < out.h; ++y) {
        const float sy = float(y) * scale;
        const int y0 = int(std::floor(sy));
        const std::uint8_t *upper = row(y0);
        const std::uint8_t *lower = row(std::min(y0 + 1, side - 1));
        const float fy = sy - float(y0);
        float *o = out.at(y, 0);
        for (int x = 0; x < out.w; ++x, o += 3) {
            const Tap &t = columns[size_t(x)];
            for (int c = 0; c < 3; ++c) {
                const float tl = pixel(upper, t.left, c), tr = pixel(upper, t.right, c);
                const float bl = pixel(lower, t.left, c), br = pixel(lower, t.right, c);
                const float top = tl + (tr - tl) * t.fraction;
                const float bottom = bl + (br - bl) * t.fraction;
                o[c] = (top + (bottom - top) * fy - mean[c]) / 255.0f;
            }
        }
    }
}

constexpr float DetectorMean[3] = {117.001f, 114.697f, 97.404f};
constexpr float FaceMean[3] = {122.782f, 117.001f, 104.298f};
constexpr float Anchors[5][2] = {
    {1.603231f, 2.094468f}, {6.041143f, 7.080126f}, {2.882459f, 3.518061f},
    {4.266906f, 5.178857f}, {9.041765f, 10.66308f},
};
constexpr float OverlapLimit = 0.4f;

float iou(const FaceBox &a, const FaceBox &b)
{
    const float w = std::max(0.0f, std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x));
    const float h = std::max(0.0f, std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y));
    const float inter = w * h;
    return inter / (a.width * a.height + b.width * b.height - inter);
}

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

void reductionBlock(const Map &x, const Separable &first, const Separable &second, const Conv &expansion,
                    bool activateInput, Map &out)
{
    Map a, b, scratch;
    if (activateInput) {
        relu(x, a);
        separableSame(a, first, 1, b, scratch);
    } else {
        separableSame(x, first, 1, b, scratch);
    }
    relu(b);
    separableSame(b, second, 1, a, scratch);
    maxPool(a, 3, 2, out);
    convolve(x, expansion, 2, samePad(x, 1, 2), b);
    add(out, b);
}

} // namespace

void FaceNets::usePortableKernels(bool portable) { wideKernels = hasAvx2() && !portable; }

bool FaceNets::load(const std::string &dir, std::string &error)
{
    if (!m_detectorWeights.load(dir, "tiny_face_detector_model", error) ||
        !m_ageGenderWeights.load(dir, "age_gender_model", error) ||
        !m_expressionWeights.load(dir, "face_expression_model", error))
        return false;

    Binder d(m_detectorWeights, error);
    m_detector.conv0 = d.conv("conv0", 3, 3, 16);
    for (int i = 0; i < 5; ++i)
        m_detector.separable[size_t(i)] = d.separable("conv" + std::to_string(i + 1), 16 << i, 32 << i);
    m_detector.conv8 = d.conv("conv8", 1, 512, 25);
    if (!d.ok())
        return false;

    Binder a(m_ageGenderWeights, error);
    m_ageGender.entry = a.conv("entry_flow/conv_in", 3, 3, 32);
    const auto reduction = [&a](const std::string &prefix, int in, int out) {
        return ReductionBlock{a.separable(prefix + "/separable_conv0", in, out),
                              a.separable(prefix + "/separable_conv1", out, out),
                              a.conv(prefix + "/expansion_conv", 1, in, out)};
    };
    m_ageGender.reductions[0] = reduction("entry_flow/reduction_block_0", 32, 64);
    m_ageGender.reductions[1] = reduction("entry_flow/reduction_block_1", 64, 128);
    for (int b = 0; b < 2; ++b)
        for (int i = 0; i < 3; ++i)
            m_ageGender.mainBlocks[size_t(b)][size_t(i)] = a.separable(
                "middle_flow/main_block_" + std::to_string(b) + "/separable_conv" + std::to_string(i), 128, 128);
    m_ageGender.exit = reduction("exit_flow/reduction_block", 128, 256);
    m_ageGender.exitSeparable = a.separable("exit_flow/separable_conv", 256, 512);
    m_ageGender.age = a.dense("fc/age", 512, 1);
    m_ageGender.gender = a.dense("fc/gender", 512, 2);
    if (!a.ok())
        return false;

    Binder e(m_expressionWeights, error);
    m_expressions.first = e.conv("dense0/conv0", 3, 3, 32);
    for (int i = 0; i < 3; ++i)
        m_expressions.firstRest[size_t(i)] = e.separable("dense0/conv" + std::to_string(i + 1), 32, 32);
    for (int b = 0; b < 3; ++b) {
        const int in = 32 << b;
        const std::string prefix = "dense" + std::to_string(b + 1) + "/conv";
        for (int i = 0; i < 4; ++i)
            m_expressions.dense[size_t(b)][size_t(i)] =
                e.separable(prefix + std::to_string(i), i ? 2 * in : in, 2 * in);
    }
    m_expressions.classes = e.dense("fc", 256, 7);
    return e.ok();
}

std::vector<FaceBox> FaceNets::detect(const cv::Mat &bgr, int inputSize, float minScore, bool square) const
{
    const int side = std::max(bgr.cols, bgr.rows);
    return detectRegion(bgr, cv::Rect(0, 0, bgr.cols, bgr.rows), inputSize, float(side) / float(inputSize),
                        float(inputSize) / float(side), minScore, square);
}

std::vector<FaceBox> FaceNets::detectIn(const cv::Mat &bgr, const cv::Rect &region, int inputSize, float minScore) const
{
    const cv::Rect inside = region & cv::Rect(0, 0, bgr.cols, bgr.rows);
    if (inside.empty() || inputSize <= 0)
        return {};
    // The very sampling steps of the search of the whole picture.
    const float step = float(std::max(bgr.cols, bgr.rows)) / float(inputSize);
    const int extent = int(std::ceil(float(std::max(inside.width, inside.height)) / step));
    return detectRegion(bgr, inside, (extent + 31) / 32 * 32, step, 1.0f / step, minScore, false);
}

std::vector<FaceBox> FaceNets::detectRegion(const cv::Mat &bgr, const cv::Rect &region, int inputSize, float step,
                                            float scale, float minScore, bool square) const
{
    Map a, b, scratch;
    networkInput(bgr, region, inputSize, false, DetectorMean, a, square, square ? 0.0f : step);
    const int inputWidth = a.w;
    const int inputHeight = a.h;
    convolve(a, m_detector.conv0, 1, {}, b);
    leaky(b);
    maxPool(b, 2, 2, a);
    for (size_t i = 0; i < m_detector.separable.size(); ++i) {
        separable(a, m_detector.separable[i], 1, Around, b, scratch);
        leaky(b);
        maxPool(b, 2, i + 1 < m_detector.separable.size() ? 2 : 1, a);
    }
    convolve(a, m_detector.conv8, 1, {}, b);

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

cv::Rect FaceNets::faceRegion(const FaceBox &box, int width, int height)
{
    const float x = std::max(box.x, 0.0f);
    const float y = std::max(box.y, 0.0f);
    const float w = std::min(box.x + box.width - x, float(width) - x);
    const float h = std::min(box.y + box.height - y, float(height) - y);
    const cv::Rect region(int(std::floor(x)), int(std::floor(y)), int(std::floor(w)), int(std::floor(h)));
    return region.width > 0 && region.height > 0 ? region : cv::Rect();
}

FaceTraits FaceNets::classify(const cv::Mat &bgr, const cv::Rect &region) const
{
    constexpr int Side = 112;
    FaceTraits traits;
    Map input, a, b, c, scratch;
    networkInput(bgr, region, Side, true, FaceMean, input);

    const AgeGender &g = m_ageGender;
    convolve(input, g.entry, 2, samePad(input, 3, 2), a);
    relu(a);
    reductionBlock(a, g.reductions[0].first, g.reductions[0].second, g.reductions[0].expansion, false, b);
    reductionBlock(b, g.reductions[1].first, g.reductions[1].second, g.reductions[1].expansion, true, a);
    for (const auto &block : g.mainBlocks) {
        relu(a, b);
        separableSame(b, block[0], 1, c, scratch);
        relu(c);
        separableSame(c, block[1], 1, b, scratch);
        relu(b);
        separableSame(b, block[2], 1, c, scratch);
        add(a, c);
    }
    reductionBlock(a, g.exit.first, g.exit.second, g.exit.expansion, true, b);
    separableSame(b, g.exitSeparable, 1, a, scratch);
    relu(a);
    const std::vector<float> features = average(a);
    traits.age = dense(features, g.age)[0];
    std::vector<float> gender = dense(features, g.gender);
    softmax(gender);
    traits.male = gender[0];

    // Dense blocks: each layer sees the sum of the block's earlier outputs.
    const Expressions &e = m_expressions;
    for (int block = 0; block < 4; ++block) {
        Map sum;
        if (block == 0) {
            convolve(input, e.first, 2, samePad(input, 3, 2), sum);
        } else {
            separableSame(a, e.dense[size_t(block - 1)][0], 2, sum, scratch);
        }
        relu(sum);
        const Separable *rest = block == 0 ? e.firstRest.data() : e.dense[size_t(block - 1)].data() + 1;
        Map in = sum;
        for (int i = 0; i < 3; ++i) {
            separableSame(in, rest[i], 1, b, scratch);
            add(sum, b);
            relu(sum, in);
        }
        a = in;
    }
    std::vector<float> classes = dense(average(a), e.classes);
    softmax(classes);
    std::copy(classes.begin(), classes.end(), traits.expressions.begin());
    return traits;
}

} // namespace analytics
