// Preview frames per second through the image channel (worker in its own thread, a local client that asks
// for frame after frame) against the bare JPEG encode rate of the same frames, and the worker thread's CPU
// time per frame against the CPU time of the bare encode.
//
// Two channel runs per size: "channel" serves frames captured from the library beforehand (a binding that hands
// them out in turn without producing anything), so it measures the channel itself: request handling, encode,
// socket transfer and the thread hops; "with library" asks the real library for every frame, which adds the
// library's own frame production (the simulated scene renders and scales each frame on request).
//
// Usage: bench_imagechannel [seconds per measurement, default 2] [library directory, default <exe>/../lib]

#include "../support/benchframes.h"
#include "common/constants.h"
#include "common/paths.h"
#include "modules/analytics/analyticsdesktop.h"
#include "modules/analytics/analyticslibrary.h"
#include "modules/analyticsworker/analytics.h"
#include "platform/platform.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QImageWriter>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>

namespace {
using namespace BenchFrames;
constexpr int Rounds = 20;

struct Rate
{
    int frames = 0;
    double seconds = 0;
    // The fastest slice: what the path does when the machine's other load lets it run.
    double bestFps = 0;
    double cpuSeconds = 0;
    // The preview client's reading, for the channel's whole cost.
    double clientCpuSeconds = 0;
    double fps() const { return frames / seconds; }
    void add(const Rate &slice)
    {
        frames += slice.frames;
        seconds += slice.seconds;
        cpuSeconds += slice.cpuSeconds;
        clientCpuSeconds += slice.clientCpuSeconds;
        bestFps = std::max(bestFps, slice.fps());
    }
    double cpuMsPerFrame() const { return cpuSeconds * 1000.0 / frames; }
    double clientCpuMsPerFrame() const { return clientCpuSeconds * 1000.0 / frames; }
};

void bareEncode(const QList<QImage> &frames, double seconds, Rate &rate)
{
    QByteArray jpeg;
    QElapsedTimer timer;
    const double cpuStart = threadCpuSeconds();
    timer.start();
    while (timer.elapsed() < seconds * 1000) {
        jpeg.resize(0);
        QBuffer out(&jpeg);
        out.open(QIODevice::WriteOnly);
        QImageWriter writer(&out, "JPEG");
        writer.setQuality(Analytics::PreviewJpegQuality);
        writer.write(frames.at(rate.frames % frames.size()));
        ++rate.frames;
    }
    rate.seconds += timer.nsecsElapsed() / 1e9;
    rate.cpuSeconds += threadCpuSeconds() - cpuStart;
}

// Reads one whole frame: the big-endian length, then that many bytes.
bool readFrame(QLocalSocket &client, QByteArray &frame)
{
    while (client.bytesAvailable() < 4) {
        if (!client.waitForReadyRead(5000))
            return false;
    }
    qint32 length = 0;
    QDataStream(client.read(4)) >> length;
    frame.resize(length);
    qint64 got = 0;
    while (got < length) {
        if (client.bytesAvailable() == 0 && !client.waitForReadyRead(5000))
            return false;
        got += client.read(frame.data() + got, length - got);
    }
    return length > 0;
}

// A worker in its own thread with one connected preview client.
class Channel
{
public:
    explicit Channel(Analytics *worker) : m_worker(worker)
    {
        m_thread.setObjectName(QStringLiteral("AnalyticsThread"));
        // Throughput of the channel itself: every request answered, as fast as it can be.
        worker->setPreviewIntervalMs(0);
        worker->moveToThread(&m_thread);
        m_thread.start();
        // A camera check tells the binding the frame size before the first frame is asked for.
        QMetaObject::invokeMethod(worker, "checkCameraStatus", Qt::BlockingQueuedConnection);
        m_client.connectToServer(Paths::localServerName(Constants::imageServerName));
        QByteArray frame;
        m_ok = m_client.waitForConnected(5000) && readFrame(m_client, frame); // the frame a new client gets unasked
    }
    ~Channel()
    {
        m_client.abort();
        Analytics *worker = m_worker;
        QMetaObject::invokeMethod(
            worker, [worker] { delete worker; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    Channel(const Channel &) = delete;
    Channel &operator=(const Channel &) = delete;

    // Frame after frame for the given time, each asked for once the previous one is in.
    bool run(double seconds, Rate &rate)
    {
        QByteArray frame;
        QElapsedTimer timer;
        const double cpuStart = workerCpu();
        const double clientCpuStart = threadCpuSeconds();
        timer.start();
        while (m_ok && timer.elapsed() < seconds * 1000) {
            m_client.write("r", 1);
            m_client.flush();
            m_ok = readFrame(m_client, frame);
            rate.frames += m_ok ? 1 : 0;
        }
        rate.seconds += timer.nsecsElapsed() / 1e9;
        rate.cpuSeconds += workerCpu() - cpuStart;
        rate.clientCpuSeconds += threadCpuSeconds() - clientCpuStart;
        return m_ok;
    }

private:
    double workerCpu()
    {
        double cpu = 0;
        QMetaObject::invokeMethod(
            m_worker, [&cpu] { cpu = threadCpuSeconds(); }, Qt::BlockingQueuedConnection);
        return cpu;
    }

    Analytics *m_worker;
    QThread m_thread;
    QLocalSocket m_client;
    bool m_ok = false;
};
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qRegisterMetaType<AnalyticsParameters>("AnalyticsParameters");
    const QStringList args = app.arguments();
    const double seconds = args.size() > 1 ? args.at(1).toDouble() : 2.0;
    const QString libDir = args.size() > 2 ? args.at(2) : app.applicationDirPath() + QStringLiteral("/../lib");
    QTemporaryDir scratch;

    // Keep the run's log out of the user's data folder, and its debug output out of the figures.
    qputenv("XDG_DATA_HOME", QFile::encodeName(scratch.path()));
    qputenv("KESTRELON_LOG", "E");
    QDir().mkpath(scratch.path() + QStringLiteral("/Kestrelon"));
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});

    auto library = QSharedPointer<AnalyticsLibrary>::create(libDir, Platform::libraryFileName(), QString());
    if (!library->isLoaded()) {
        std::fprintf(stderr, "cannot load %s from %s\n", qPrintable(Platform::libraryFileName()), qPrintable(libDir));
        return 1;
    }

    std::printf("%-10s %-13s %9s %7s %9s %9s %7s %9s %9s %9s %8s\n", "frame", "path", "frames/s", "ratio", "overhead",
                "best f/s", "ratio", "overhead", "CPU ms/fr", "CPU ratio", "+client");
    bool ok = true;
    for (const QSize size : {QSize(640, 480), QSize(1920, 1080)}) {
        const QList<QImage> frames = sceneFrames(library, scratch.path(), size);
        if (frames.isEmpty()) {
            std::fprintf(stderr, "no %dx%d frames from the library\n", size.width(), size.height());
            return 1;
        }

        // Encode and channel take turns in short slices, so a change in the machine's load hits both alike.
        Rate encode;
        Rate channel;
        Rate withLibrary;
        {
            Channel captured(new Analytics(QSharedPointer<CapturedFrames>::create(frames),
                                           Analytics::CameraCheckIntervalMs, Analytics::PongIntervalMs));
            for (int round = 0; round < Rounds; ++round) {
                Rate encodeSlice;
                bareEncode(frames, seconds / Rounds, encodeSlice);
                Rate channelSlice;
                ok = captured.run(seconds / Rounds, channelSlice) && ok;
                encode.add(encodeSlice);
                channel.add(channelSlice);
            }
        }
        {
            auto *worker = new Analytics(QStringLiteral("127.0.0.1"), 20002, scratch.path(), scratch.path(), true, 14,
                                         Analytics::CameraCheckIntervalMs, Analytics::PongIntervalMs, library);
            worker->loadLibrary(QString());
            worker->start(sceneParameters(size));
            Channel real(worker);
            for (int round = 0; round < Rounds / 2; ++round) {
                Rate slice;
                ok = real.run(seconds / Rounds, slice) && ok;
                withLibrary.add(slice);
            }
        }

        const auto report = [&](const char *path, const Rate &rate) {
            if (rate.frames == 0) {
                std::printf("%4dx%-5d %-13s no frames\n", size.width(), size.height(), path);
                return;
            }
            const double ratio = rate.fps() / encode.fps();
            const double bestRatio = rate.bestFps / encode.bestFps;
            std::printf("%4dx%-5d %-13s %9.1f %7.3f %8.1f%% %9.1f %7.3f %8.1f%% %9.2f %9.2f %8.2f\n", size.width(),
                        size.height(), path, rate.fps(), ratio, (1.0 / ratio - 1.0) * 100.0, rate.bestFps, bestRatio,
                        (1.0 / bestRatio - 1.0) * 100.0, rate.cpuMsPerFrame(),
                        rate.cpuMsPerFrame() / encode.cpuMsPerFrame(),
                        (rate.cpuMsPerFrame() + rate.clientCpuMsPerFrame()) / encode.cpuMsPerFrame());
        };
        report("bare encode", encode);
        report("channel", channel);
        report("with library", withLibrary);
    }
    std::printf("ratio = frames/s against the bare encode of the same frames (all slices, and the fastest slice of "
                "each); overhead = extra time per frame (target for the channel: under 15 %%); CPU = the encoding "
                "thread (bare) or the worker thread, +client = worker and preview client together\n");
    return ok ? 0 : 1;
}
