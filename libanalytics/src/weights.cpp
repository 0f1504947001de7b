/*
 * Reads a network's weight manifest and the binary files it names into a map of float tensors
 * keyed by name, then hands tensors out by name after checking their shape. load parses the
 * manifest as JSON, joins each group's listed files in order into one buffer, and walks that
 * group's weight entries through it. Each entry takes count × bytes-per-value bytes and is
 * decoded, as raw float32 or as dequantised uint8 or uint16, into m_tensors. Size caps on files
 * and tensors bound memory before anything is parsed. get reads whatever the last load left, which
 * after a failed load may be a partial set.
 */
#include "weights.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

namespace analytics {
namespace {

// Far above the real files (a few kB of manifest, under 1 MB of weights): a file past these is not ours.
constexpr std::streamoff MaxManifestBytes = 1 << 20;
// One cap for a whole group: load passes what is left of it to each file's read, so all of a
// group's files together stay under 64 MB.
constexpr std::streamoff MaxWeightBytes = 64 << 20;
// Bounds one tensor's element count; as float32 values that is at most 64 MB per decoded tensor.
constexpr long long MaxTensorValues = 16 << 20;

// Formats a shape for error text: {3,3,32} gives "[3,3,32]" and an empty shape gives "[]".
std::string shapeText(const std::vector<int> &shape)
{
    std::string text = "[";
    for (size_t i = 0; i < shape.size(); ++i)
        text += (i ? "," : "") + std::to_string(shape[i]);
    return text + "]";
}

// Measures the file by seeking to its end, so an oversized file is refused before any buffer is
// allocated; a negative tellg from a failed seek is reported as too large.
bool readFile(const std::string &path, std::streamoff limit, std::string &data, std::string &error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open " + path;
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0 || size > limit) {
        error = path + " is larger than a model file can be";
        return false;
    }
    in.seekg(0);
    data.resize(static_cast<size_t>(size));
    if (!in.read(data.data(), size)) {
        error = "cannot read " + path;
        return false;
    }
    return true;
}

// A file name the manifest may refer to: no folder part, so a manifest can never reach outside its folder.
bool plainName(const std::string &name)
{
    return !name.empty() && name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
           name != "." && name != "..";
}

// One tensor as the manifest describes it: count is the product of the shape, bytesPerValue the
// stored width, and scale and min the mapping applied to 1- and 2-byte values.
struct Entry
{
    std::string name;
    std::vector<int> shape;
    long long count = 1;
    int bytesPerValue = 4; // 1 uint8, 2 uint16, 4 float32
    double scale = 1.0;
    double min = 0.0;
};

bool parseEntry(const boost::property_tree::ptree &node, Entry &entry, std::string &why)
{
    entry.name = node.get<std::string>("name", "");
    if (entry.name.empty()) {
        why = "a tensor without a name";
        return false;
    }
    const auto shape = node.get_child_optional("shape");
    if (!shape) {
        why = "tensor " + entry.name + " has no shape";
        return false;
    }
    for (const auto &dim : *shape) {
        const int d = dim.second.get_value<int>(0);
        // Checked before multiplying, so count never passes MaxTensorValues and cannot overflow. A
        // zero, negative or non-numeric dimension (read as 0) is refused. [4096,4096] reaches
        // exactly 16777216 and passes, while [4097,4096] fails. An empty shape list leaves count
        // at 1, a scalar.
        if (d <= 0 || entry.count * d > MaxTensorValues) {
            why = "tensor " + entry.name + " has an impossible shape";
            return false;
        }
        entry.shape.push_back(d);
        entry.count *= d;
    }
    // The logical type must be float32 even for a quantised tensor; quantisation changes only how
    // the bytes are stored.
    if (node.get<std::string>("dtype", "") != "float32") {
        why = "tensor " + entry.name + " is not float32";
        return false;
    }
    if (const auto q = node.get_child_optional("quantization")) {
        const std::string type = q->get<std::string>("dtype", "");
        if (type != "uint8" && type != "uint16") {
            why = "tensor " + entry.name + " has an unknown quantisation " + type;
            return false;
        }
        entry.bytesPerValue = type == "uint8" ? 1 : 2;
        // get<double> without a default throws when scale or min is missing, and load reports that
        // as not a weights manifest.
        entry.scale = q->get<double>("scale");
        entry.min = q->get<double>("min");
    }
    return true;
}

// The caller has already checked that count × bytesPerValue bytes are readable at data.
void decode(const Entry &entry, const unsigned char *data, Tensor &tensor)
{
    tensor.shape = entry.shape;
    tensor.values.resize(static_cast<size_t>(entry.count));
    for (size_t i = 0; i < tensor.values.size(); ++i) {
        if (entry.bytesPerValue == 4) {
            // Little-endian like every machine that runs this.
            std::memcpy(&tensor.values[i], data + 4 * i, 4);
        } else {
            // Two-byte values are little-endian: bytes 0x34, 0x12 give q = 0x1234. With scale 0.01
            // and min -1, q = 200 decodes to 1.0.
            const unsigned q = entry.bytesPerValue == 1 ? data[i] : unsigned(data[2 * i] | data[2 * i + 1] << 8);
            tensor.values[i] = static_cast<float>(q * entry.scale + entry.min);
        }
    }
}

} // namespace

bool WeightSet::load(const std::string &dir, const std::string &name, std::string &error)
{
    // Cleared first, so a second load never mixes tensors from two manifests.
    m_tensors.clear();
    m_manifest = dir + "/" + name + "-weights_manifest.json";
    std::string text;
    if (!readFile(m_manifest, MaxManifestBytes, text, error))
        return false;
    boost::property_tree::ptree groups;
    try {
        std::istringstream in(text);
        boost::property_tree::read_json(in, groups);
    } catch (const boost::property_tree::json_parser_error &e) {
        error = m_manifest + " is not valid JSON (line " + std::to_string(e.line()) + ": " + e.message() + ")";
        return false;
    }
    try {
        // Each top-level element is one group with its own files, so the entry offset restarts at
        // zero in every group.
        for (const auto &group : groups) {
            std::string data;
            std::string files;
            for (const auto &path : group.second.get_child("paths")) {
                const std::string file = path.second.get_value<std::string>();
                if (!plainName(file)) {
                    error = m_manifest + " names a weights file outside its folder: " + file;
                    return false;
                }
                std::string part;
                // The limit shrinks by what the group has already read. After a 40 MB first file,
                // the second may be at most 24 MB.
                if (!readFile(dir + "/" + file, MaxWeightBytes - std::streamoff(data.size()), part, error))
                    return false;
                data += part;
                files += (files.empty() ? "" : ", ") + dir + "/" + file;
            }
            size_t offset = 0;
            // Entries lie back to back in manifest order, with no padding between them.
            for (const auto &node : group.second.get_child("weights")) {
                Entry entry;
                std::string why;
                if (!parseEntry(node.second, entry, why)) {
                    error = m_manifest + ": " + why;
                    return false;
                }
                // Cannot overflow, since count is at most MaxTensorValues and bytesPerValue at
                // most 4.
                const size_t bytes = static_cast<size_t>(entry.count) * size_t(entry.bytesPerValue);
                if (offset + bytes > data.size()) {
                    error = files + " is truncated: " + std::to_string(data.size()) + " bytes where " + m_manifest +
                            " needs at least " + std::to_string(offset + bytes);
                    return false;
                }
                // A name repeated within or across groups overwrites the earlier tensor, because
                // decode resets both shape and values.
                decode(entry, reinterpret_cast<const unsigned char *>(data.data()) + offset, m_tensors[entry.name]);
                offset += bytes;
            }
            // Leftover bytes mean the files and the manifest disagree, so the load fails instead
            // of ignoring them.
            if (offset != data.size()) {
                error = files + " has " + std::to_string(data.size()) + " bytes where " + m_manifest + " describes " +
                        std::to_string(offset);
                return false;
            }
        }
    } catch (const boost::property_tree::ptree_error &e) {
        // Reached when a group lacks "paths" or "weights", or when a value there has the wrong
        // type.
        error = m_manifest + " is not a weights manifest (" + e.what() + ")";
        return false;
    }
    // A manifest that parses but lists no groups or no weights still fails.
    if (m_tensors.empty()) {
        error = m_manifest + " names no tensors";
        return false;
    }
    return true;
}

// The shape must match element by element, so a stored [9] does not satisfy a request for [3,3].
const Tensor *WeightSet::get(const std::string &tensor, const std::vector<int> &shape, std::string &error) const
{
    const auto it = m_tensors.find(tensor);
    if (it == m_tensors.end()) {
        error = m_manifest + " lacks the tensor " + tensor;
        return nullptr;
    }
    if (it->second.shape != shape) {
        error = m_manifest + ": tensor " + tensor + " has the shape " + shapeText(it->second.shape) + ", expected " +
                shapeText(shape);
        return nullptr;
    }
    return &it->second;
}

} // namespace analytics
