// The library's side of the vision module: finds it beside the library file and loads it once.
#include "visionmodule.h"

#include <dlfcn.h>

#include <mutex>

namespace analytics {
namespace {

struct Loader
{
    std::mutex mutex;
    VisionEntry entry = nullptr;
    const VisionModule *module = nullptr;

    // dlclose of this library leaves the module loaded: it must not keep a pointer into unloaded code.
    ~Loader()
    {
        if (entry)
            entry(nullptr);
    }
};

Loader &loader()
{
    static Loader l;
    return l;
}

std::string moduleBeside()
{
    Dl_info info = {};
    if (dladdr(reinterpret_cast<void *>(&visionModule), &info) && info.dli_fname) {
        const std::string self = info.dli_fname;
        const size_t slash = self.rfind('/');
        if (slash != std::string::npos)
            return self.substr(0, slash + 1) + VisionModuleFile;
    }
    // The dynamic loader then searches this library's run path.
    return VisionModuleFile;
}

} // namespace

const VisionModule *visionModule(std::string &error)
{
    keepLogAlive();
    Loader &l = loader();
    std::lock_guard<std::mutex> lock(l.mutex);
    if (l.module)
        return l.module;

    const std::string path = moduleBeside();
    // Never closed: the vision library's threads and caches are meant to live as long as the process.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        const char *reason = dlerror();
        error = "the vision module could not be loaded: " + std::string(reason ? reason : path);
        return nullptr;
    }
    auto entry = reinterpret_cast<VisionEntry>(dlsym(handle, ANALYTICS_VISION_ENTRY));
    const VisionModule *module = entry ? entry(&logLine) : nullptr;
    if (!module || module->abi != VisionModuleAbi || module->layout != visionLayout() || !module->makeStreamGrabber ||
        !module->decodeJpeg || !module->makeAnalysis) {
        if (entry)
            entry(nullptr);
        dlclose(handle);
        error = "the vision module " + path + " belongs to another build of the library";
        return nullptr;
    }
    logInfo("Vision module loaded: " + path);
    l.entry = entry;
    l.module = module;
    return module;
}

} // namespace analytics
