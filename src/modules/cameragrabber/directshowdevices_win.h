#pragma once

#include <string>
#include <utility>
#include <vector>

// DirectShow video input enumeration, kept free of Qt so it can be checked with a cross compiler alone.
namespace DirectShow {

struct VideoInputDevice
{
    int id = 0;
    std::wstring name;
    std::vector<std::pair<long, long>> sizes;
};

enum class EnumerationResult {
    Ok,
    // COM could not be initialised on the calling thread.
    ComFailed,
    // No device enumerator, or no video input device at all.
    NoDevices,
};

// Every video input device with its distinct picture sizes; a device whose property bag fails is skipped
// and does not use up an id.
EnumerationResult enumerateVideoInputDevices(std::vector<VideoInputDevice> &devices);

} // namespace DirectShow
