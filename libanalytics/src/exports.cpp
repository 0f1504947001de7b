// The exported C interface. Each symbol can be left out of a build with ANALYTICS_OMIT_<symbol>, which
// gives the test variants of the library.
#include "analytics_api.h"

#include "instance.h"
#include "knobs.h"
#include "log.h"
#include "params.h"
#include "transport.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

using analytics::Instance;
using analytics::Params;

namespace {

#ifndef ANALYTICS_LIBRARY_VERSION
// Default used when the build does not define the version.
#define ANALYTICS_LIBRARY_VERSION "1.10.0"
#endif
constexpr const char *LibraryVersion = ANALYTICS_LIBRARY_VERSION;
constexpr const char *TransportVersion = "2.3.1";

// Handles handed out and not yet deleted, so stale or foreign pointers are refused instead of used.
std::mutex registryMutex;
// Both sets are guarded by registryMutex.
std::set<Params *> liveParams;
std::set<Instance *> liveInstances;

// Does not lock: callers must already hold registryMutex. A null or foreign handle is not in the
// set and yields nullptr.
Params *findParams(void *handle)
{
    auto *params = static_cast<Params *>(handle);
    return liveParams.count(params) ? params : nullptr;
}

// Takes the lock itself, so callers must not hold registryMutex.
Instance *findInstance(void *handle)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    auto *instance = static_cast<Instance *>(handle);
    return liveInstances.count(instance) ? instance : nullptr;
}

// Shared by the three setters. `store` is a captureless lambda that receives the value through a
// void pointer. The whole lookup and store run under the lock, so delete_params_analytics cannot
// free the set midway. Returns 0 for an unknown handle or key and 1 once stored.
int setParam(void *handle, int key, const char *function, void (*store)(Params &, int, const void *), const void *value)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    Params *params = findParams(handle);
    if (!params) {
        analytics::logError(std::string(function) + ": unknown parameter set");
        return 0;
    }
    if (!Params::isKnownKey(key)) {
        analytics::logWarning(std::string(function) + ": unknown key " + std::to_string(key));
        return 0;
    }
    store(*params, key, value);
    return 1;
}

} // namespace

extern "C" {

#ifndef ANALYTICS_OMIT_Analytics_transport_version
ANALYTICS_API const char *Analytics_transport_version(void) { return TransportVersion; }
#endif

#ifndef ANALYTICS_OMIT_Analytics_version
ANALYTICS_API const char *Analytics_version(void) { return LibraryVersion; }
#endif

#ifndef ANALYTICS_OMIT_Analytics_utilize
ANALYTICS_API void Analytics_utilize(void)
{
    analytics::logInfo("Analytics_utilize");
    analytics::knobs::releaseHangs();
    // The host unloads the code next: no thread of a handle it forgot to delete may outlive it.
    std::set<Instance *> running;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        running.swap(liveInstances);
    }
    for (Instance *instance : running)
        delete instance;
    if (!running.empty())
        analytics::logWarning("Analytics_utilize stopped " + std::to_string(running.size()) + " running analytics");
    // The transport goes down after the instances, once nothing of them is running. Parameter sets
    // are not released here.
    analytics::Transport::instance().shutdown();
}
#endif

#ifndef ANALYTICS_OMIT_create_params_analytics
ANALYTICS_API void *create_params_analytics(void)
{
    // The test knobs act before anything is allocated, so a refusal leaves no parameter set
    // behind.
    analytics::knobs::crashIfAsked("create_params_analytics");
    analytics::knobs::hangIfAsked("create_params_analytics");
    if (analytics::knobs::failParams()) {
        analytics::logError("create_params_analytics refused (ANALYTICS_FAIL_PARAMS)");
        return nullptr;
    }
    // Only the insertion needs the lock; the allocation happens outside it.
    auto *params = new Params;
    std::lock_guard<std::mutex> lock(registryMutex);
    liveParams.insert(params);
    return params;
}
#endif

#ifndef ANALYTICS_OMIT_set_param_analytics_str
ANALYTICS_API int set_param_analytics_str(void *params, int key, const char *value)
{
    // A null string is stored as an empty one.
    return setParam(
        params, key, "set_param_analytics_str",
        [](Params &p, int k, const void *v) { p.setString(k, v ? static_cast<const char *>(v) : ""); }, value);
}
#endif

#ifndef ANALYTICS_OMIT_set_param_analytics_int
ANALYTICS_API int set_param_analytics_int(void *params, int key, int value)
{
    // &value points at this function's own parameter, which stays valid for the whole synchronous
    // call.
    return setParam(
        params, key, "set_param_analytics_int",
        [](Params &p, int k, const void *v) { p.setInt(k, *static_cast<const int *>(v)); }, &value);
}
#endif

#ifndef ANALYTICS_OMIT_set_param_analytics_int64
ANALYTICS_API int set_param_analytics_int64(void *params, int key, int64_t value)
{
    return setParam(
        params, key, "set_param_analytics_int64",
        [](Params &p, int k, const void *v) { p.setInt(k, *static_cast<const int64_t *>(v)); }, &value);
}
#endif

#ifndef ANALYTICS_OMIT_delete_params_analytics
ANALYTICS_API void delete_params_analytics(void *params)
{
    std::lock_guard<std::mutex> lock(registryMutex);
    // A null handle returns silently; only a non-null unknown one is logged.
    Params *p = findParams(params);
    if (!p) {
        if (params)
            analytics::logError("delete_params_analytics: unknown parameter set");
        return;
    }
    // Removed from the registry before deletion, so a second delete of the same handle finds
    // nothing.
    liveParams.erase(p);
    delete p;
}
#endif

#ifndef ANALYTICS_OMIT_new_Analytics_params
ANALYTICS_API void *new_Analytics_params(void *params)
{
    analytics::knobs::hangIfAsked("new_Analytics_params");
    if (const int delay = analytics::knobs::startDelayMs())
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (analytics::knobs::failStart()) {
        analytics::logError("new_Analytics_params refused (ANALYTICS_FAIL_START)");
        return nullptr;
    }
    Params snapshot;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        Params *p = findParams(params);
        if (!p) {
            analytics::logError("new_Analytics_params: unknown parameter set");
            return nullptr;
        }
        // The set is copied under the lock and the instance is built from the copy without the
        // lock. A slow start then blocks no other call, and later changes to or deletion of the
        // set do not affect it.
        snapshot = *p;
    }
    analytics::logDebug(snapshot.describe());
    std::unique_ptr<Instance> instance = Instance::create(snapshot);
    if (!instance)
        return nullptr;
    std::lock_guard<std::mutex> lock(registryMutex);
    // Registered while the unique_ptr still owns the instance, so a throwing insert cannot leak
    // it.
    liveInstances.insert(instance.get());
    analytics::logInfo("Analytics started");
    return instance.release();
}
#endif

#ifndef ANALYTICS_OMIT_delete_Analytics
ANALYTICS_API void delete_Analytics(void *analytics)
{
    analytics::knobs::hangIfAsked("delete_Analytics");
    Instance *instance = nullptr;
    {
        std::lock_guard<std::mutex> lock(registryMutex);
        instance = static_cast<Instance *>(analytics);
        // erase returns 0 for a handle that is not live. A repeated or foreign delete is therefore
        // refused; only non-null ones are logged.
        if (!liveInstances.erase(instance)) {
            if (analytics)
                analytics::logError("delete_Analytics: unknown handle");
            return;
        }
    }
    delete instance;
    analytics::logInfo("Analytics stopped");
}
#endif

#ifndef ANALYTICS_OMIT_Analytics_getStatus
ANALYTICS_API int Analytics_getStatus(void *analytics, int *cameraOpened, int *width, int *height, int *facesPresent)
{
    analytics::knobs::hangIfAsked("Analytics_getStatus");
    Instance *instance = findInstance(analytics);
    if (!instance)
        return 0;
    // Filled into locals first so that any of the four out-pointers may be null.
    int opened = 0;
    int w = 0;
    int h = 0;
    int faces = 0;
    instance->status(opened, w, h, faces);
    if (cameraOpened)
        *cameraOpened = opened;
    if (width)
        *width = w;
    if (height)
        *height = h;
    if (facesPresent)
        *facesPresent = faces;
    return 1;
}
#endif

#ifndef ANALYTICS_OMIT_Analytics_getImage
ANALYTICS_API int Analytics_getImage(void *analytics, int height, int width, int format, unsigned char *buffer)
{
    analytics::knobs::hangIfAsked("Analytics_getImage");
    Instance *instance = findInstance(analytics);
    if (!instance)
        return 0;
    // Only format 1 is accepted; anything else is refused before the instance is touched.
    if (format != 1) {
        analytics::logWarning("Analytics_getImage: unknown format " + std::to_string(format));
        return 0;
    }
    return instance->image(height, width, buffer) ? 1 : 0;
}
#endif

#ifndef ANALYTICS_OMIT_Analytics_getAnalysedImage
ANALYTICS_API int Analytics_getAnalysedImage(void *analytics, int height, int width, int format, unsigned char *buffer,
                                             int capacity, int32_t *words, int *count)
{
    analytics::knobs::hangIfAsked("Analytics_getAnalysedImage");
    Instance *instance = findInstance(analytics);
    // `count` is required because it is always written.
    if (!instance || !count)
        return 0;
    if (format != 1) {
        analytics::logWarning("Analytics_getAnalysedImage: unknown format " + std::to_string(format));
        return 0;
    }
    return instance->analysedImage(height, width, buffer, capacity, words, *count) ? 1 : 0;
}
#endif

#ifndef ANALYTICS_OMIT_Analytics_getPersons
ANALYTICS_API int Analytics_getPersons(void *analytics, int capacity, int32_t *words, int *count)
{
    analytics::knobs::hangIfAsked("Analytics_getPersons");
    Instance *instance = findInstance(analytics);
    if (!instance || !count)
        return 0;
    // The count is logged whether or not the words fit; the return is 1 only when they did.
    const bool complete = instance->persons(capacity, words, *count);
    analytics::logDebug("Analytics_getPersons: capacity " + std::to_string(capacity) + ", persons " +
                        std::to_string(*count));
    return complete ? 1 : 0;
}
#endif

// Unknown handles give 0, the same as an instance that has not analysed any frame yet.
ANALYTICS_API long long Analytics_framesAnalysed(void *analytics)
{
    Instance *instance = findInstance(analytics);
    return instance ? instance->framesAnalysed() : 0;
}

ANALYTICS_API long long Analytics_framesCaptured(void *analytics)
{
    Instance *instance = findInstance(analytics);
    return instance ? instance->framesCaptured() : 0;
}

#ifndef ANALYTICS_OMIT_Analytics_startMediaByName
ANALYTICS_API int Analytics_startMediaByName(void *analytics, const char *name, int duration)
{
    Instance *instance = findInstance(analytics);
    if (!instance)
        return 0;
    // A null name becomes empty. For stopping, the header defines an empty name as stopping every
    // media.
    return instance->startMedia(name ? name : "", duration) ? 1 : 0;
}
#endif

#ifndef ANALYTICS_OMIT_Analytics_stopMediaByName
ANALYTICS_API int Analytics_stopMediaByName(void *analytics, const char *name)
{
    Instance *instance = findInstance(analytics);
    if (!instance)
        return 0;
    return instance->stopMedia(name ? name : "") ? 1 : 0;
}
#endif

#ifndef ANALYTICS_OMIT_Analytics_getConnectionStatus
ANALYTICS_API int Analytics_getConnectionStatus(void) { return analytics::Transport::instance().isConnected() ? 1 : 0; }
#endif

#ifndef ANALYTICS_OMIT_Analytics_connect_v2
ANALYTICS_API int Analytics_connect_v2(void *user, Analytics_ConnectedCallback onConnected,
                                       Analytics_DisconnectedCallback onDisconnected,
                                       Analytics_MessageCallback onMessage, const char *host, int port)
{
    // Always reports 1: success or refusal arrives later through the callbacks. A null host
    // becomes an empty one.
    analytics::Transport::instance().connect(user, onConnected, onDisconnected, onMessage, host ? host : "", port);
    return 1;
}
#endif

#ifndef ANALYTICS_OMIT_Analytics_send_v2
ANALYTICS_API int Analytics_send_v2(const char *data, int size)
{
    // The text is copied by `size`, so it needs no terminator and embedded NULs are kept. A size
    // of 0 or less is refused.
    if (!data || size <= 0)
        return 0;
    return analytics::Transport::instance().send(std::string(data, static_cast<size_t>(size))) ? 1 : 0;
}
#endif

#ifndef ANALYTICS_OMIT_Analytics_close
ANALYTICS_API void Analytics_close(void) { analytics::Transport::instance().close(); }
#endif

} // extern "C"
