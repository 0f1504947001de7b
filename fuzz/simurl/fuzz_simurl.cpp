#include "instance.h"
#include "params.h"
#include "simscene.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One stream URL per input, started the way new_Analytics_params does it, then queried like a host would.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    // Big frames are legal but only slow the search down.
    analytics::SimConfig config;
    std::string error;
    if (analytics::SimConfig::parse(text, config, error) && config.width * config.height > 256 * 256)
        return 0;
    analytics::Params params;
    params.setInt(4, 4);
    params.setInt(2, 64);
    params.setInt(3, 48);
    params.setInt(5, static_cast<std::int64_t>(size % 5));
    params.setString(15, text);
    auto instance = analytics::Instance::create(params);
    if (!instance)
        return 0;
    int opened = 0, w = 0, h = 0, faces = 0;
    instance->status(opened, w, h, faces);
    std::vector<std::int32_t> words(9 * 8);
    int count = 0;
    for (int i = 0; i < 3; ++i)
        instance->persons(static_cast<int>(words.size()), words.data(), count);
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(32) * 24 * 3);
    instance->image(24, 32, frame.data());
    return 0;
}
