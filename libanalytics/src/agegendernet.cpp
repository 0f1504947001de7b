/*
 * Loads the age and gender network's layers by name from its weight file and runs the forward
 * pass. The pass is an entry convolution with stride 2, two reduction blocks, two residual middle
 * blocks of three separable convolutions each, an exit reduction block and separable convolution,
 * then a spatial average feeding two dense heads. load must succeed before run uses the bound
 * layers. Age is the single output of its head; the gender head's two outputs go through softmax.
 */
#include "agegendernet.h"

namespace analytics {
namespace {

using namespace kernels;

// The main path is separable, ReLU, separable, then a 3x3 max pool with stride 2. The shortcut is
// a 1x1 stride-2 convolution of the block's raw input `x`, added into the result. The first call
// passes activateInput false because its input was just put through relu.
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
    // Reads `x`, not the activated copy, so the shortcut bypasses the main path's ReLU.
    convolve(x, expansion, 2, samePad(x, 1, 2), b);
    add(out, b);
}

} // namespace

bool AgeGenderNet::load(const std::string &dir, std::string &error)
{
    if (!m_weights.load(dir, "age_gender_model", error))
        return false;
    // load returns a.ok(), so every binding below is attempted and only that final check decides
    // success.
    Binder a(m_weights, error);
    m_entry = a.conv("entry_flow/conv_in", 3, 3, 32);
    // Channel counts: first separable in->out, second out->out, expansion 1x1 in->out; block 0
    // maps 32 to 64.
    const auto reduction = [&a](const std::string &prefix, int in, int out) {
        return ReductionBlock{a.separable(prefix + "/separable_conv0", in, out),
                              a.separable(prefix + "/separable_conv1", out, out),
                              a.conv(prefix + "/expansion_conv", 1, in, out)};
    };
    m_reductions[0] = reduction("entry_flow/reduction_block_0", 32, 64);
    m_reductions[1] = reduction("entry_flow/reduction_block_1", 64, 128);
    // The middle blocks keep 128 channels so each residual add has matching shapes.
    for (int b = 0; b < 2; ++b)
        for (int i = 0; i < 3; ++i)
            m_mainBlocks[size_t(b)][size_t(i)] = a.separable(
                "middle_flow/main_block_" + std::to_string(b) + "/separable_conv" + std::to_string(i), 128, 128);
    m_exit = reduction("exit_flow/reduction_block", 128, 256);
    m_exitSeparable = a.separable("exit_flow/separable_conv", 256, 512);
    m_age = a.dense("fc/age", 512, 1);
    m_gender = a.dense("fc/gender", 512, 2);
    return a.ok();
}

void AgeGenderNet::run(const Map &input, float &age, float &male) const
{
    Map a, b, c, scratch;
    convolve(input, m_entry, 2, samePad(input, 3, 2), a);
    relu(a);
    reductionBlock(a, m_reductions[0].first, m_reductions[0].second, m_reductions[0].expansion, false, b);
    reductionBlock(b, m_reductions[1].first, m_reductions[1].second, m_reductions[1].expansion, true, a);
    for (const auto &block : m_mainBlocks) {
        // relu writes into b, leaving `a` unactivated for the residual add at the end of the
        // block.
        relu(a, b);
        separableSame(b, block[0], 1, c, scratch);
        relu(c);
        separableSame(c, block[1], 1, b, scratch);
        relu(b);
        separableSame(b, block[2], 1, c, scratch);
        add(a, c);
    }
    reductionBlock(a, m_exit.first, m_exit.second, m_exit.expansion, true, b);
    separableSame(b, m_exitSeparable, 1, a, scratch);
    relu(a);
    // Averaging over all positions leaves one value per channel, 512 in all.
    const std::vector<float> features = average(a);
    age = dense(features, m_age)[0];
    std::vector<float> gender = dense(features, m_gender);
    softmax(gender);
    male = gender[0];
}

} // namespace analytics
