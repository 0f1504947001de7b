// Forward-pass kernels of the face networks.
#include "netkernels.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace analytics::kernels {
namespace {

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

} // namespace

void usePortableKernels(bool portable) { wideKernels = hasAvx2() && !portable; }

namespace {

void multiply(const float *const *in, float *const *out, size_t cells, size_t k, const float *weights,
              const float *bias, size_t co)
{
    (wideKernels.load(std::memory_order_relaxed) ? multiplyAvx2 : multiplyDefault)(in, out, cells, k, weights, bias,
                                                                                   co);
}

} // namespace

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
                  bool square, float step)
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

} // namespace analytics::kernels
