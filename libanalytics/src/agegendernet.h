#pragma once

#include "netkernels.h"

#include <array>
#include <string>

namespace analytics {

// face-api's age and gender network: an Xception-like net on 112 x 112 (entry flow, two middle blocks, exit
// flow, average pool), age in years by regression, gender by a softmax over male and female.
class AgeGenderNet
{
public:
    bool load(const std::string &dir, std::string &error);
    // The face prepared as the networks' input (112 x 112, centred on a square, mean subtracted).
    void run(const kernels::Map &input, float &age, float &male) const;

private:
    struct ReductionBlock
    {
        kernels::Separable first;
        kernels::Separable second;
        kernels::Conv expansion;
    };

    WeightSet m_weights;
    kernels::Conv m_entry;
    std::array<ReductionBlock, 2> m_reductions;
    std::array<std::array<kernels::Separable, 3>, 2> m_mainBlocks;
    ReductionBlock m_exit;
    kernels::Separable m_exitSeparable;
    kernels::Conv m_age;    // 1x1 over the pooled features
    kernels::Conv m_gender; // 1x1 over the pooled features
};

} // namespace analytics
