/*
 * Binds the expression network's layers and runs it as four dense blocks. In each block the first
 * layer has stride 2 and the other three add their outputs into a running sum. Averaging and a
 * seven-way softmax follow. Block 0 starts from a 3x3 convolution of the input; blocks 1 to 3
 * start from a separable convolution of the previous block's output.
 */
#include "expressionnet.h"

#include <algorithm>

namespace analytics {

using namespace kernels;

bool ExpressionNet::load(const std::string &dir, std::string &error)
{
    if (!m_weights.load(dir, "face_expression_model", error))
        return false;
    Binder e(m_weights, error);
    m_first = e.conv("dense0/conv0", 3, 3, 32);
    for (int i = 0; i < 3; ++i)
        m_firstRest[size_t(i)] = e.separable("dense0/conv" + std::to_string(i + 1), 32, 32);
    for (int b = 0; b < 3; ++b) {
        // The input widths are 32, 64 and 128 and each block doubles them, ending at the 256
        // channels that fc reads.
        const int in = 32 << b;
        const std::string prefix = "dense" + std::to_string(b + 1) + "/conv";
        for (int i = 0; i < 4; ++i)
            m_dense[size_t(b)][size_t(i)] = e.separable(prefix + std::to_string(i), i ? 2 * in : in, 2 * in);
    }
    m_classes = e.dense("fc", 256, 7);
    return e.ok();
}

std::array<float, ExpressionCount> ExpressionNet::run(const Map &input) const
{
    Map a, b, scratch;
    // Dense blocks: each layer sees the sum of the block's earlier outputs.
    for (int block = 0; block < 4; ++block) {
        Map sum;
        if (block == 0) {
            convolve(input, m_first, 2, samePad(input, 3, 2), sum);
        } else {
            separableSame(a, m_dense[size_t(block - 1)][0], 2, sum, scratch);
        }
        relu(sum);
        // Points at the block's three remaining layers: m_firstRest for block 0, otherwise
        // elements 1 to 3 of its dense row.
        const Separable *rest = block == 0 ? m_firstRest.data() : m_dense[size_t(block - 1)].data() + 1;
        Map in = sum;
        for (int i = 0; i < 3; ++i) {
            separableSame(in, rest[i], 1, b, scratch);
            add(sum, b);
            // relu writes an activated copy into `in`, so `sum` stays unactivated while further
            // outputs are added to it.
            relu(sum, in);
        }
        a = in;
    }
    std::vector<float> classes = dense(average(a), m_classes);
    softmax(classes);
    std::array<float, ExpressionCount> result{};
    // The fc head has 7 outputs, exactly filling ExpressionCount.
    std::copy(classes.begin(), classes.end(), result.begin());
    return result;
}

} // namespace analytics
