/*
 * Runs the library's single WebSocket link. Public calls arrive on host threads, take
 * m_callbackMutex and post work to an io_context thread that ensureThread starts on first use.
 * Each Session drives resolve, connect, handshake and a read loop on that thread alone, and
 * reports back through the notify methods. Every connect, close and reported disconnect bumps
 * m_generation, and each session carries the value it was built with, so reports from a replaced
 * or closed session are dropped. shutdown closes the link, then lets the thread drain for up to
 * CloseGrace before stopping it.
 */
#include "transport.h"

#include "knobs.h"
#include "log.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

namespace analytics {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
// Bounds only the TCP connect; the handshake and reads run under the WebSocket timeouts set in
// handshake().
constexpr auto ConnectTimeout = std::chrono::seconds(10);
// How long a release waits for the close handshake of a link before it cuts it.
constexpr auto CloseGrace = std::chrono::milliseconds(500);
// WebSocket close code for abnormal closure. It is reported for every failure the client detects
// itself, next to the codes a server sends.
constexpr int AbnormalClosure = 1006;
// Used when connect() is given port -1.
constexpr int DefaultPort = 80;
} // namespace

// Owns the io_context and its thread. The done flag and condition variable exist because
// std::thread::join cannot time out: shutdown waits on them for CloseGrace before deciding to stop
// the context.
struct Transport::IoThread
{
    asio::io_context io;
    // Keeps run() from returning while no operation is pending, e.g. between links; shutdown
    // resets it so the thread can end.
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(io);
    std::thread thread;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
};

// One connection attempt and, if it succeeds, the link. Lives on the I/O thread only.
class Session : public std::enable_shared_from_this<Session>
{
public:
    Session(asio::io_context &io, Transport &transport, std::uint64_t generation, std::string host, int port)
        : m_transport(transport),
          m_generation(generation),
          m_host(std::move(host)),
          m_port(port),
          m_resolver(io),
          m_ws(io),
          m_timer(io)
    {}

    // Validates host and port, then resolves either at once or after the connect-delay knob. A
    // stop during the delay cancels the timer, and the m_stopped check covers a wait that
    // completed just before the cancel.
    void start()
    {
        if (m_host.empty())
            return fail(AbnormalClosure, "Invalid host: empty");
        // Port -1 means unset and becomes 80, so the range check and the logged address both use
        // 80.
        if (m_port == -1)
            m_port = DefaultPort;
        if (m_port < 1 || m_port > 65535)
            return fail(AbnormalClosure, "Invalid port " + std::to_string(m_port));
        const int delay = knobs::connectDelayMs();
        if (delay <= 0)
            return resolve();
        // m_timer is shared with armDrop: it first holds the delay before connecting, then, once
        // the link is open, the drop timer.
        m_timer.expires_after(std::chrono::milliseconds(delay));
        m_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec && !self->m_stopped)
                self->resolve();
        });
    }

    // Runs on the I/O thread via Transport::send; messages given before the handshake or after a
    // close are dropped silently. A Beast stream allows one outstanding write, so a write starts
    // only when the queue goes from empty to one, and writeNext's handler chains the rest in
    // order.
    void send(std::string message)
    {
        if (!m_open)
            return;
        m_outbox.push_back(std::move(message));
        if (m_outbox.size() == 1)
            writeNext();
    }

    // The host closed the link: no callback any more, a close frame when the link is up.
    void stop()
    {
        // Idempotent. Setting m_stopped makes every pending handler return without calling fail,
        // so a host-initiated close never produces a disconnected callback.
        if (m_stopped)
            return;
        m_stopped = true;
        m_timer.cancel();
        m_resolver.cancel();
        // An open link gets a normal close frame, and its socket is closed once that handshake
        // finishes or fails. Otherwise, closing the stream aborts a pending connect or handshake.
        if (m_open && !m_done) {
            m_open = false;
            m_ws.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) {
                beast::error_code ignored;
                beast::get_lowest_layer(self->m_ws).socket().close(ignored);
            });
        } else {
            beast::get_lowest_layer(m_ws).close();
        }
    }

private:
    void resolve()
    {
        m_resolver.async_resolve(
            m_host, std::to_string(m_port),
            [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
                if (self->m_stopped)
                    return;
                if (ec)
                    return self->fail(AbnormalClosure, "Could not resolve " + self->m_host + ": " + ec.message());
                self->connectTo(results);
            });
    }

    void connectTo(const tcp::resolver::results_type &results)
    {
        // One timeout covers trying all resolved endpoints in turn; on expiry the handler gets an
        // error and fails with 1006.
        beast::get_lowest_layer(m_ws).expires_after(ConnectTimeout);
        beast::get_lowest_layer(m_ws).async_connect(
            results, [self = shared_from_this()](beast::error_code ec, const tcp::endpoint &) {
                if (self->m_stopped)
                    return;
                if (ec)
                    return self->fail(AbnormalClosure, "Could not connect to " + self->address() + ": " + ec.message());
                self->handshake();
            });
    }

    void handshake()
    {
        // Clears the TCP-level timeout so it cannot fire during the session; the WebSocket timeout
        // option set below takes over.
        beast::get_lowest_layer(m_ws).expires_never();
        // Messages go out whole and at once: with Nagle's algorithm the tail of a large answer waited for the
        // server's delayed acknowledgement, some 40 ms, depending on how the sizes fell into segments.
        beast::error_code ignored;
        beast::get_lowest_layer(m_ws).socket().set_option(tcp::no_delay(true), ignored);
        // Applies Beast's suggested timeout settings for the client role.
        m_ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        // The Host header is host:port, e.g. host "cam" with port 80 gives "cam:80".
        m_ws.async_handshake(address(), "/", [self = shared_from_this()](beast::error_code ec) {
            if (self->m_stopped)
                return;
            if (ec)
                return self->fail(AbnormalClosure, "Handshake with " + self->address() + " failed: " + ec.message());
            // Connected is reported before the first read is issued, so the host's connected
            // callback comes before any message callback.
            self->m_open = true;
            logInfo("Connected to " + self->address());
            self->m_transport.notifyConnected(self->m_generation);
            self->armDrop();
            self->readNext();
        });
    }

    // A drop knob of zero or more fails the link on purpose after that many milliseconds; a
    // negative value turns it off. fail cancels the timer, so an earlier failure disarms it.
    void armDrop()
    {
        const int drop = knobs::dropAfterMs();
        if (drop < 0)
            return;
        m_timer.expires_after(std::chrono::milliseconds(drop));
        m_timer.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec && !self->m_stopped)
                self->fail(AbnormalClosure, "Connection dropped (ANALYTICS_DROP_AFTER_MS)");
        });
    }

    // Reads one whole message at a time. The host's message callback runs synchronously on this
    // thread before the next read is issued, so a slow callback delays reading.
    void readNext()
    {
        m_ws.async_read(m_buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (self->m_stopped)
                return;
            // A close frame from the server counts even when the socket teardown after it reports an error.
            if (ec == websocket::error::closed || (ec && self->m_ws.reason().code != websocket::close_code::none)) {
                // The server's close code and text are passed on as given; with no text, the
                // reason becomes "Closed by server".
                const websocket::close_reason &why = self->m_ws.reason();
                const std::string text = why.reason.empty() ? "Closed by server" : std::string(why.reason.c_str());
                return self->fail(static_cast<int>(why.code), text);
            }
            if (ec)
                return self->fail(AbnormalClosure, "Connection lost: " + ec.message());
            const std::string text = beast::buffers_to_string(self->m_buffer.data());
            self->m_buffer.consume(self->m_buffer.size());
            self->m_transport.notifyMessage(self->m_generation, text);
            self->readNext();
        });
    }

    void writeNext()
    {
        // Every message goes out as a text frame.
        m_ws.text(true);
        m_ws.async_write(asio::buffer(m_outbox.front()),
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (self->m_stopped)
                                 return;
                             if (ec)
                                 return self->fail(AbnormalClosure, "Send failed: " + ec.message());
                             // The message is popped only after completion, because the buffer
                             // given to async_write points into it.
                             self->m_outbox.pop_front();
                             if (!self->m_outbox.empty())
                                 self->writeNext();
                         });
    }

    // Reports at most once per session: m_done blocks repeats, such as a read error following a
    // write error. The transport is notified before the socket is closed. Closing makes the
    // pending read complete with an error, which this check then swallows.
    void fail(int code, const std::string &reason)
    {
        if (m_done)
            return;
        m_done = true;
        m_open = false;
        m_outbox.clear();
        m_timer.cancel();
        logError("Disconnected from " + address() + ": " + reason + " (code " + std::to_string(code) + ")");
        m_transport.notifyDisconnected(m_generation, code, reason);
        beast::get_lowest_layer(m_ws).close();
    }

    std::string address() const { return m_host + ":" + std::to_string(m_port); }

    Transport &m_transport;
    const std::uint64_t m_generation;
    std::string m_host;
    int m_port;
    tcp::resolver m_resolver;
    websocket::stream<beast::tcp_stream> m_ws;
    asio::steady_timer m_timer;
    beast::flat_buffer m_buffer;
    std::deque<std::string> m_outbox;
    bool m_open = false;
    bool m_done = false;
    bool m_stopped = false;
};

Transport::Transport() { keepLogAlive(); }

Transport &Transport::instance()
{
    // A function-local static, built on first call; its destructor at exit runs shutdown.
    static Transport transport;
    return transport;
}

Transport::~Transport() { shutdown(); }

// m_threadMutex guards only creating and destroying m_io. The thread lambda holds a raw pointer,
// which stays valid because shutdown joins the thread before resetting m_io.
void Transport::ensureThread()
{
    std::lock_guard<std::mutex> lock(m_threadMutex);
    if (m_io)
        return;
    m_io = std::make_unique<IoThread>();
    IoThread *io = m_io.get();
    io->thread = std::thread([io] {
        io->io.run();
        std::lock_guard<std::mutex> done(io->mutex);
        io->done = true;
        io->finished.notify_all();
    });
}

// Replaces any earlier link. Callbacks and the user pointer are swapped under the mutex, and the
// generation bump turns any late report from the old session into a no-op. isConnected reads false
// until the new handshake succeeds.
void Transport::connect(void *user, Analytics_ConnectedCallback onConnected,
                        Analytics_DisconnectedCallback onDisconnected, Analytics_MessageCallback onMessage,
                        const std::string &host, int port)
{
    std::lock_guard<std::recursive_mutex> lock(m_callbackMutex);
    ++m_generation;
    std::shared_ptr<Session> previous = std::move(m_session);
    m_connected = false;
    m_user = user;
    m_onConnected = onConnected;
    m_onDisconnected = onDisconnected;
    m_onMessage = onMessage;
    ensureThread();
    logInfo("Connecting to " + host + ":" + std::to_string(port));
    m_session = std::make_shared<Session>(m_io->io, *this, m_generation, host, port);
    // Stop and start run in one handler, so the old link is told to close before the new one
    // begins. The captured shared_ptr copies keep both sessions alive after m_session is replaced.
    asio::post(m_io->io, [previous, next = m_session] {
        if (previous)
            previous->stop();
        next->start();
    });
}

// True only means the message was queued for the I/O thread; if the link fails before the post
// runs, Session::send drops it.
bool Transport::send(std::string message)
{
    std::lock_guard<std::recursive_mutex> lock(m_callbackMutex);
    if (!m_connected || !m_session)
        return false;
    asio::post(m_io->io,
               [session = m_session, message = std::move(message)]() mutable { session->send(std::move(message)); });
    return true;
}

// Callbacks are cleared and the generation bumped under the mutex, and an in-flight callback holds
// that same mutex. So once close returns, no callback of the old link runs. The recursive mutex
// lets a callback call close itself.
void Transport::close()
{
    std::lock_guard<std::recursive_mutex> lock(m_callbackMutex);
    ++m_generation;
    m_connected = false;
    m_onConnected = nullptr;
    m_onDisconnected = nullptr;
    m_onMessage = nullptr;
    m_user = nullptr;
    if (std::shared_ptr<Session> session = std::move(m_session)) {
        logInfo("Closing the server link");
        asio::post(m_io->io, [session] { session->stop(); });
    }
}

bool Transport::isConnected()
{
    std::lock_guard<std::recursive_mutex> lock(m_callbackMutex);
    return m_connected;
}

// A second call finds m_io empty and returns right after close.
void Transport::shutdown()
{
    close();
    std::lock_guard<std::mutex> lock(m_threadMutex);
    if (!m_io)
        return;
    if (m_io->thread.get_id() == std::this_thread::get_id()) {
        // Called from inside a callback: the thread cannot wait for itself; it ends at process exit.
        logWarning("Analytics_utilize called on the library's own thread; link thread kept");
        return;
    }
    // Without the guard the thread ends once the close handshake is done; a silent server gets cut off.
    m_io->guard.reset();
    {
        std::unique_lock<std::mutex> wait(m_io->mutex);
        // Waits up to CloseGrace (500 ms) for run() to return. A link still closing after that is
        // cut by stopping the context, so the join never blocks on a silent server.
        if (!m_io->finished.wait_for(wait, CloseGrace, [this] { return m_io->done; }))
            m_io->io.stop();
    }
    m_io->thread.join();
    // The next connect's ensureThread starts a fresh context and thread.
    m_io.reset();
}

// Runs on the I/O thread while holding the callback mutex, so the host's callback also runs on the
// library's thread.
void Transport::notifyConnected(std::uint64_t generation)
{
    std::lock_guard<std::recursive_mutex> lock(m_callbackMutex);
    if (generation != m_generation)
        return;
    m_connected = true;
    if (m_onConnected)
        m_onConnected(m_user);
}

void Transport::notifyDisconnected(std::uint64_t generation, int code, const std::string &reason)
{
    std::lock_guard<std::recursive_mutex> lock(m_callbackMutex);
    if (generation != m_generation)
        return;
    m_connected = false;
    // Exactly one disconnected callback per link: later events of this session are dropped.
    ++m_generation;
    // Copied into locals because the callback may call connect, which replaces the stored
    // callbacks while this one still runs; the recursive mutex allows that reentry.
    Analytics_DisconnectedCallback callback = m_onDisconnected;
    void *user = m_user;
    if (callback)
        callback(user, code, reason.c_str());
}

// Dropped once the session is stale. The text pointer is valid only for the duration of the
// callback.
void Transport::notifyMessage(std::uint64_t generation, const std::string &text)
{
    std::lock_guard<std::recursive_mutex> lock(m_callbackMutex);
    if (generation != m_generation)
        return;
    if (m_onMessage)
        m_onMessage(m_user, text.c_str());
}

} // namespace analytics
