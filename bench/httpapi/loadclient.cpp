// Closed-loop HTTP load: each connection sends one request, reads the answer to the end, checks it and
// starts over. Every request is timed with the monotonic clock (wrk's latency figures are unreliable on VMs).
// Usage: httpapi_loadclient PORT PATH CONNECTIONS SECONDS [EXPECTED_BODY_FILE]
// Prints: requests=N errors=E rps=R p50_us=A p99_us=B

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Each connection's tally, written only by its own thread through its own slot in results, so no
// locking is needed; main merges them only after every thread has joined.
struct Result
{
    // Round-trip times, in microseconds, of answers that passed valid(); a failed exchange adds no
    // time and is only counted in errors.
    std::vector<long> latenciesUs;
    long errors = 0;
};

// One request on a fresh connection; empty on a transport failure.
std::string exchange(unsigned short port, const std::string &request)
{
    // A fresh socket per request, matching the request's Connection: close, so every timing
    // includes the TCP connect and teardown.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return {};
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string answer;
    // MSG_NOSIGNAL stops a peer that closed early from raising SIGPIPE; a short send skips reading
    // and leaves the answer empty.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            // With Connection: close the answer ends when the server closes (recv returns 0); a
            // negative return throws away what arrived, so valid() counts it as an error.
            if (n <= 0) {
                if (n < 0)
                    answer.clear();
                break;
            }
            answer.append(buffer, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return answer;
}

// A 200 on HTTP/1.1 whose Content-Length equals the bytes after the blank line: "Content-Length:
// 94" with a 94-byte body passes, with 93 bytes it fails.
bool valid(const std::string &answer, const std::string &expectedBody, bool checkBody)
{
    if (answer.compare(0, 12, "HTTP/1.1 200") != 0)
        return false;
    const size_t headerEnd = answer.find("\r\n\r\n");
    if (headerEnd == std::string::npos)
        return false;
    const std::string body = answer.substr(headerEnd + 4);
    // A match past headerEnd lies in the body, so the header counts as missing; 16 is the length
    // of "Content-Length: ", where the number starts.
    const size_t length = answer.find("Content-Length: ");
    if (length == std::string::npos || length > headerEnd ||
        std::strtoul(answer.c_str() + length + 16, nullptr, 10) != body.size())
        return false;
    return !checkBody || body == expectedBody;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: httpapi_loadclient PORT PATH CONNECTIONS SECONDS [EXPECTED_BODY_FILE]\n");
        return 2;
    }
    const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
    const std::string request =
        std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    const int connections = std::atoi(argv[3]);
    const double seconds = std::atof(argv[4]);
    std::string expectedBody;
    // The body check is on whenever a file is named, so an empty or unreadable file passes only
    // empty bodies.
    const bool checkBody = argc > 5;
    if (checkBody) {
        std::ifstream file(argv[5], std::ios::binary);
        expectedBody.assign(std::istreambuf_iterator<char>(file), {});
    }

    const auto start = Clock::now();
    const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<Result> results(static_cast<size_t>(connections));
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
        threads.emplace_back([&, i] {
            Result &result = results[static_cast<size_t>(i)];
            result.latenciesUs.reserve(100000);
            // A request begun just before the deadline still runs to its end; elapsed is taken
            // after the joins, so it includes that overrun.
            while (Clock::now() < deadline) {
                const auto begin = Clock::now();
                const std::string answer = exchange(port, request);
                const auto end = Clock::now();
                if (valid(answer, expectedBody, checkBody))
                    result.latenciesUs.push_back(
                        std::chrono::duration_cast<std::chrono::microseconds>(end - begin).count());
                else
                    ++result.errors;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<long> all;
    long errors = 0;
    for (const Result &result : results) {
        all.insert(all.end(), result.latenciesUs.begin(), result.latenciesUs.end());
        errors += result.errors;
    }
    std::sort(all.begin(), all.end());
    // Nearest rank without interpolation: index floor(p·n), clamped to the last; with 200 samples
    // p50 takes index 100 and p99 index 198.
    const auto percentile = [&](double p) {
        return all.empty() ? 0L
                           : all[std::min(all.size() - 1, static_cast<size_t>(p * static_cast<double>(all.size())))];
    };
    std::printf("requests=%zu errors=%ld rps=%.0f p50_us=%ld p99_us=%ld\n", all.size(), errors,
                static_cast<double>(all.size()) / elapsed, percentile(0.50), percentile(0.99));
    // Any failed request makes the exit status 1, even when the rates were measured.
    return errors == 0 ? 0 : 1;
}
