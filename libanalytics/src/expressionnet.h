#pragma once

#include "netkernels.h"

#include <array>
#include <string>

namespace analytics {

enum Expression { Neutral, Happy, Sad, Angry, Fearful, Disgusted, Surprised, ExpressionCount };

// face-api's expression network: four dense blocks of separable convolutions on 112 x 112 (each layer sees the
// sum of its block's earlier outputs), average pool and a softmax over seven expressions.
class ExpressionNet
{
public:
    bool load(const std::string &dir, std::string &error);
    // The face prepared as the networks' input (112 x 112, centred on a square, mean subtracted).
    std::array<float, ExpressionCount> run(const kernels::Map &input) const;

private:
    WeightSet m_weights;
    kernels::Conv m_first;
    std::array<kernels::Separable, 3> m_firstRest;
    std::array<std::array<kernels::Separable, 4>, 3> m_dense; // dense1 .. dense3
    kernels::Conv m_classes;
};

} // namespace analytics
