#pragma once

#include "grabber.h"
#include "log.h"
#include "source.h"
#include "vision.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// The part of the library that needs the vision library lives in a module of its own beside the library file,
// loaded when the first camera or stream opens: a host that never opens one (a first start, a simulated scene)
// does not pay for the vision library's hundreds of shared objects. Both sides are built from the same sources,
// so C++ types may cross; the module is checked for the same layout before it is used.
namespace analytics {

// The face analysis of one real source, as the library drives it.
class FaceAnalysis
{
public:
    virtual ~FaceAnalysis() = default;
    virtual std::vector<Person> analyse(const Frame &frame, long long timeMs) = 0;
    virtual bool isQuiet() const = 0;
    virtual void reset() = 0;
};

using LogFunction = void (*)(LogLevel level, const std::string &text);

constexpr int VisionModuleAbi = 1;
constexpr std::size_t visionLayout() { return sizeof(Frame) + (sizeof(Person) << 10) + (sizeof(VisionConfig) << 20); }

struct VisionModule
{
    int abi = VisionModuleAbi;
    std::size_t layout = visionLayout();
    std::unique_ptr<FrameGrabber> (*makeStreamGrabber)(const std::string &url, std::string &error) = nullptr;
    JpegDecoder decodeJpeg = nullptr;
    std::unique_ptr<FaceAnalysis> (*makeAnalysis)(const VisionConfig &config) = nullptr;
};

// The module's only export. `log` is where its log lines go; null detaches it before the library that gave it
// is unloaded (the module itself stays loaded for the process's life).
#define ANALYTICS_VISION_ENTRY "analytics_vision_module"
using VisionEntry = const VisionModule *(*)(LogFunction log);

// The file name of the module, looked for beside the library file.
constexpr const char *VisionModuleFile = "libanalytics_vision.so";

// Loads the module on first use; null, with the reason in `error`, while it cannot be loaded.
const VisionModule *visionModule(std::string &error);

} // namespace analytics
