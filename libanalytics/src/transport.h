#pragma once

#include "analytics_api.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace analytics {

class Session;

// The library's one server link: a WebSocket client whose I/O and callbacks run on a thread of the
// library's own, so hosts see the callbacks from a foreign thread exactly as the contract promises.
class Transport
{
public:
    static Transport &instance();
    ~Transport();

    void connect(void *user, Analytics_ConnectedCallback onConnected, Analytics_DisconnectedCallback onDisconnected,
                 Analytics_MessageCallback onMessage, const std::string &host, int port);
    bool send(std::string message);
    void close();
    bool isConnected();
    // Stops the I/O thread; the next connect starts a new one.
    void shutdown();

    // Called by sessions on the I/O thread; each drops the call when `generation` is no longer current.
    void notifyConnected(std::uint64_t generation);
    void notifyDisconnected(std::uint64_t generation, int code, const std::string &reason);
    void notifyMessage(std::uint64_t generation, const std::string &text);

private:
    Transport();
    void ensureThread();

    // Held while a callback runs, so close() returns only after the callback in flight has finished.
    std::recursive_mutex m_callbackMutex;
    std::uint64_t m_generation = 0;
    bool m_connected = false;
    void *m_user = nullptr;
    Analytics_ConnectedCallback m_onConnected = nullptr;
    Analytics_DisconnectedCallback m_onDisconnected = nullptr;
    Analytics_MessageCallback m_onMessage = nullptr;
    std::shared_ptr<Session> m_session;

    struct IoThread;
    std::mutex m_threadMutex;
    std::unique_ptr<IoThread> m_io;
};

} // namespace analytics
