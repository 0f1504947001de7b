// A stand-in for the analytics library's transport that keeps every attempt's callbacks, so a test can
// call them late, out of order or twice, the way a library of another maker might.
#include "analytics_api.h"

#include <mutex>
#include <vector>

// Gives every exported function C linkage and default visibility, so the transport's loader can
// resolve each one by its plain name.
#define FAKE_API extern "C" __attribute__((visibility("default")))

namespace {
// Callbacks and user pointer from one Analytics_connect_v2 call; tests name an attempt by its
// index, counting from 0 in call order.
struct Attempt
{
    void *user = nullptr;
    Analytics_ConnectedCallback onConnected = nullptr;
    Analytics_DisconnectedCallback onDisconnected = nullptr;
    Analytics_MessageCallback onMessage = nullptr;
};

// Guards attempts, which both the connect call and the FakeTransport_ functions reach.
std::mutex lock;
std::vector<Attempt> attempts;

// Returns a copy taken under the lock, or an Attempt with null callbacks when the index is out of
// range; the caller then runs the callback with the lock released, so the callback may call
// connect again without deadlocking.
Attempt attempt(int index)
{
    std::lock_guard<std::mutex> guard(lock);
    return index >= 0 && index < static_cast<int>(attempts.size()) ? attempts[static_cast<size_t>(index)] : Attempt();
}
} // namespace

FAKE_API const char *Analytics_transport_version(void) { return "fake"; }
FAKE_API void Analytics_utilize(void) {}

// Records the attempt and reports success without opening any link; the last two arguments are
// ignored.
FAKE_API int Analytics_connect_v2(void *user, Analytics_ConnectedCallback onConnected,
                                  Analytics_DisconnectedCallback onDisconnected, Analytics_MessageCallback onMessage,
                                  const char *, int)
{
    std::lock_guard<std::mutex> guard(lock);
    attempts.push_back({user, onConnected, onDisconnected, onMessage});
    return 1;
}

FAKE_API int Analytics_send_v2(const char *, int) { return 1; }
FAKE_API void Analytics_close(void) {}

// Empties the list so the next connect is attempt 0 again.
FAKE_API void FakeTransport_reset(void)
{
    std::lock_guard<std::mutex> guard(lock);
    attempts.clear();
}

// An index with no callback, or out of range, fires nothing.
FAKE_API void FakeTransport_connected(int index)
{
    const Attempt a = attempt(index);
    if (a.onConnected)
        a.onConnected(a.user);
}

FAKE_API void FakeTransport_disconnected(int index, int code, const char *reason)
{
    const Attempt a = attempt(index);
    if (a.onDisconnected)
        a.onDisconnected(a.user, code, reason);
}

FAKE_API void FakeTransport_message(int index, const char *text)
{
    const Attempt a = attempt(index);
    if (a.onMessage)
        a.onMessage(a.user, text);
}
