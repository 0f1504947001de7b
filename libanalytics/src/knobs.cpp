/*
 * Reads test knobs from environment variables on every call, so a value set between calls takes
 * effect at once. Numeric knobs accept only whole decimal numbers from zero to one day in
 * milliseconds and otherwise return their default; flags count as on when set to anything but
 * empty or "0". hangIfAsked() and crashIfAsked() look the calling function's name up in a
 * comma-separated list. Hangs wait on a shared condition variable until releaseHangs() bumps a
 * generation counter or their optional time runs out.
 */
#include "knobs.h"

#include "log.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace analytics::knobs {
namespace {

int intKnob(const char *name, int fallback)
{
    const char *value = std::getenv(name);
    if (!value || !*value)
        return fallback;
    char *end = nullptr;
    const long v = std::strtol(value, &end, 10);
    // Trailing text such as "12ms" and negative values fall back, so a default of -1 can only come
    // from the fallback itself.
    if (*end != '\0' || v < 0 || v > 24L * 3600 * 1000)
        return fallback;
    return static_cast<int>(v);
}

bool flagKnob(const char *name)
{
    const char *value = std::getenv(name);
    // "0" is the only value that switches a set flag off; "false" counts as on.
    return value && *value && std::strcmp(value, "0") != 0;
}

std::mutex hangMutex;
std::condition_variable hangReleased;
// Each hang remembers the value it started with; releaseHangs() increments it, freeing hangs
// already waiting while spurious wakeups do not end them.
unsigned long long hangGeneration = 0;

// Finds `function` in "name[:ms][,name[:ms]...]"; ms is -1 when not given.
bool findHang(const std::string &spec, const std::string &function, long &ms)
{
    size_t pos = 0;
    // "<=" lets an empty trailing item be checked too; with "open:250,read", looking up read gives
    // ms -1 and open gives 250.
    while (pos <= spec.size()) {
        size_t end = spec.find(',', pos);
        if (end == std::string::npos)
            end = spec.size();
        const std::string item = spec.substr(pos, end - pos);
        const size_t colon = item.find(':');
        if (item.substr(0, colon) == function) {
            ms = -1;
            if (colon != std::string::npos)
                ms = std::strtol(item.c_str() + colon + 1, nullptr, 10);
            return true;
        }
        pos = end + 1;
    }
    return false;
}

} // namespace

bool failParams() { return flagKnob("ANALYTICS_FAIL_PARAMS"); }
bool failStart() { return flagKnob("ANALYTICS_FAIL_START"); }
int startDelayMs() { return intKnob("ANALYTICS_START_DELAY_MS", 0); }
int connectDelayMs() { return intKnob("ANALYTICS_CONNECT_DELAY_MS", 0); }
int dropAfterMs() { return intKnob("ANALYTICS_DROP_AFTER_MS", -1); }
bool lockstep() { return flagKnob("ANALYTICS_LOCKSTEP"); }
int streamTimeoutMs() { return intKnob("ANALYTICS_STREAM_TIMEOUT_MS", 5000); }
int reopenIntervalMs() { return intKnob("ANALYTICS_REOPEN_MS", 1000); }

std::string cascadeDir()
{
    const char *value = std::getenv("ANALYTICS_CASCADE_DIR");
    return value ? std::string(value) : std::string();
}

void hangIfAsked(const char *function)
{
    const char *spec = std::getenv("ANALYTICS_HANG");
    long ms = -1;
    if (!spec || !findHang(spec, function, ms))
        return;
    logWarning(std::string("Hanging in ") + function + " as ANALYTICS_HANG asks");
    std::unique_lock<std::mutex> lock(hangMutex);
    const unsigned long long generation = hangGeneration;
    auto released = [generation] { return hangGeneration != generation; };
    // Any negative ms, including an omitted one, waits until released.
    if (ms >= 0)
        hangReleased.wait_for(lock, std::chrono::milliseconds(ms), released);
    else
        hangReleased.wait(lock, released);
}

void crashIfAsked(const char *function)
{
    long ms = -1;
    const char *spec = std::getenv("ANALYTICS_CRASH");
    // Uses the hang list format; the ms part is parsed but ignored.
    if (spec && findHang(spec, function, ms))
        std::abort();
}

void releaseHangs()
{
    {
        std::lock_guard<std::mutex> lock(hangMutex);
        ++hangGeneration;
    }
    hangReleased.notify_all();
}

} // namespace analytics::knobs
