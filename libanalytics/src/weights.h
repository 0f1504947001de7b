#pragma once

#include <map>
#include <string>
#include <vector>

namespace analytics {

struct Tensor
{
    std::vector<int> shape;
    std::vector<float> values;
};

// The trained weights of one network as its authors publish them: `<name>-weights_manifest.json` (groups of
// tensor names, shapes and quantisation, each group with the .bin files that hold its data in order) and those
// files, read from one folder. Quantised tensors are stored as uint8 or uint16 q and mean q * scale + min.
class WeightSet
{
public:
    // False with a one-line reason naming the file when a file is missing, unreadable, truncated, longer than
    // its manifest says, or malformed.
    bool load(const std::string &dir, const std::string &name, std::string &error);
    // The tensor, or null with a one-line reason when it is absent or its shape is not `shape`.
    const Tensor *get(const std::string &tensor, const std::vector<int> &shape, std::string &error) const;

private:
    std::string m_manifest;
    std::map<std::string, Tensor> m_tensors;
};

} // namespace analytics
