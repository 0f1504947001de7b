#pragma once

// What every benchmark prints beside its own figures: the machine's load, and quantiles of its samples.

#include <algorithm>
#include <fstream>

namespace BenchStats {

inline double loadAverage()
{
    double load = -1;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

// The sample at quantile `q` (0 to 1) by nearest rank; -1 when there is none.
template<typename Samples>
double quantile(Samples values, double q)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const long last = long(values.size()) - 1;
    return values[std::min(last, long(q * double(last) + 0.5))];
}

} // namespace BenchStats
