// Logger lines per second, flushed per line to a file and to standard error, against spdlog doing the same
// (file sink + stderr sink, the same line format, flush on every line), measured in the same run.
// Run with standard error sent somewhere cheap:  bench_logger 2>/dev/null
#include "common/logger.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

int LinesPerThread = 200000;
const std::string Message = "void KestrelonClient::sendStatus() published 5 statuses, top: Analytics is started";

// "[" + counter right-aligned in 9 + "|" + level letter + "]", like our own lines.
class CounterFlag : public spdlog::custom_flag_formatter
{
public:
    void format(const spdlog::details::log_msg &, const std::tm &, spdlog::memory_buf_t &dest) override
    {
        char text[16];
        const int size = std::snprintf(text, sizeof text, "%9llu", static_cast<unsigned long long>(m_counter++));
        dest.append(text, text + size);
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<CounterFlag>(); }

private:
    static inline std::atomic<unsigned long long> m_counter{0};
};

template<typename Write>
double linesPerSecond(int threads, Write write)
{
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&write] {
            for (int i = 0; i < LinesPerThread; ++i)
                write();
        });
    for (auto &worker : workers)
        worker.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return threads * LinesPerThread / seconds;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    // Optional: a line count, and "ours" or "spdlog" to run one side alone (for instruction counts).
    if (argc > 1)
        LinesPerThread = std::atoi(argv[1]);
    const std::string only = argc > 2 ? argv[2] : "";
    std::printf("%-8s %14s %14s %8s\n", "threads", "ours lines/s", "spdlog lines/s", "ratio");
    for (int threads : {1, 2}) {
        double ours = 0;
        {
            Logger logger(dir.filePath(QStringLiteral("ours-%1.log").arg(threads)),
                          dir.filePath(QStringLiteral("a.log")));
            if (only != "spdlog")
                ours = linesPerSecond(threads, [&logger] { logger.write(Logger::Error, Message); });
        }
        double theirs = 0;
        {
            auto fileSink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(
                dir.filePath(QStringLiteral("spdlog-%1.log").arg(threads)).toStdString());
            auto errSink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
            errSink->set_pattern("%v");
            auto formatter = std::make_unique<spdlog::pattern_formatter>();
            formatter->add_flag<CounterFlag>('*').set_pattern("[%*|%L] %Y-%m-%d %H:%M:%S.%e %v");
            fileSink->set_formatter(std::move(formatter));
            spdlog::logger logger("bench", {fileSink, errSink});
            logger.flush_on(spdlog::level::trace);
            if (only != "ours")
                theirs = linesPerSecond(threads, [&logger] { logger.error(Message); });
        }
        std::printf("%-8d %14.0f %14.0f %7.2fx\n", threads, ours, theirs, ours / theirs);
    }
    return 0;
}
