// The preview's frame rate and its cost on the GUI thread.
//
// 1. Decode and draw: frames already encoded are served on a local channel by a thread of their own, as fast
//    as the preview asks; the preview decodes and draws them. Compared with a bare QImageReader decode of the
//    same JPEG frames on one thread (and, where libjpeg's headers are there, libjpeg's own decode into RGB).
// 2. Whole path: the analytics worker in its thread serves the captured scene frames (encoding each one), the
//    preview decodes and draws them. Compared with the bare QImageWriter JPEG encode of the same frames (and the
//    worker's own encoder alone against that).
// Each is measured with the preview the size of the configuration form's picture (640 x 480) and the size of
// the frame itself (full screen at that resolution). GUI-thread CPU per frame and the longest the GUI thread
// did not turn its event loop come with each row.
//
// Usage: bench_preview [seconds per measurement, default 2] [library directory, default <exe>/../lib]

#include "../support/benchframes.h"
#include "common/constants.h"
#include "common/paths.h"
#include "gui/widgets/kestrelonpreview.h"
#include "modules/analytics/analyticslibrary.h"
#include "modules/analyticsworker/analytics.h"
#include "modules/analyticsworker/jpegencoder.h"
#include "platform/platform.h"

#include <QApplication>
#include <QBuffer>
#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImageReader>
#include <QImageWriter>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>

#ifdef KESTRELON_BENCH_LIBJPEG
#include <csetjmp>
#include <jpeglib.h>
#endif

using namespace BenchFrames;

namespace {
constexpr int Rounds = 10;

struct Rate
{
    qint64 frames = 0;
    double seconds = 0;
    double guiCpuSeconds = 0;
    double cpuSeconds = 0;
    qint64 worstStallMs = 0;
    // The fastest slice: what the path does when the machine's other load lets it run.
    double bestFps = 0;
    double fps() const { return seconds > 0 ? double(frames) / seconds : 0.0; }
    void addSlice(qint64 sliceFrames, double sliceSeconds)
    {
        frames += sliceFrames;
        seconds += sliceSeconds;
        if (sliceSeconds > 0)
            bestFps = std::max(bestFps, double(sliceFrames) / sliceSeconds);
    }
    double guiMsPerFrame() const { return frames > 0 ? guiCpuSeconds * 1000.0 / double(frames) : 0.0; }
    double cpuMsPerFrame() const { return frames > 0 ? cpuSeconds * 1000.0 / double(frames) : 0.0; }
};

QByteArray encode(const QImage &image)
{
    QByteArray jpeg;
    QBuffer out(&jpeg);
    out.open(QIODevice::WriteOnly);
    QImageWriter writer(&out, "JPEG");
    writer.setQuality(Analytics::PreviewJpegQuality);
    writer.write(image);
    return jpeg;
}

void timed(double seconds, Rate &rate, const std::function<void(qint64 index)> &once)
{
    QElapsedTimer timer;
    const double cpuBefore = processCpuSeconds();
    timer.start();
    qint64 frames = 0;
    while (timer.elapsed() < seconds * 1000)
        once(rate.frames + frames++);
    rate.addSlice(frames, double(timer.nsecsElapsed()) / 1e9);
    rate.cpuSeconds += processCpuSeconds() - cpuBefore;
}

void bareDecode(const QList<QByteArray> &jpegs, double seconds, Rate &rate)
{
    timed(seconds, rate, [&](qint64 index) {
        QByteArray jpeg = jpegs.at(int(index % jpegs.size()));
        QBuffer in(&jpeg);
        in.open(QIODevice::ReadOnly);
        QImageReader reader(&in, "jpeg");
        reader.read();
    });
}

void bareEncode(const QList<QImage> &frames, double seconds, Rate &rate)
{
    timed(seconds, rate, [&](qint64 index) { encode(frames.at(int(index % frames.size()))); });
}

// What the worker does per preview frame: its own encoder into a buffer that is reused.
void workerEncode(const QList<QImage> &frames, double seconds, Rate &rate)
{
    QByteArray out;
    timed(seconds, rate, [&](qint64 index) {
        out.resize(0);
        JpegEncoder::append(frames.at(int(index % frames.size())), Analytics::PreviewJpegQuality, false, out);
    });
}

#ifdef KESTRELON_BENCH_LIBJPEG
struct JpegError
{
    jpeg_error_mgr base;
    jmp_buf jump;
};

void libjpegDecode(const QList<QByteArray> &jpegs, double seconds, Rate &rate)
{
    std::vector<unsigned char> pixels;
    timed(seconds, rate, [&](qint64 index) {
        const QByteArray &jpeg = jpegs.at(int(index % jpegs.size()));
        jpeg_decompress_struct info{};
        JpegError error{};
        info.err = jpeg_std_error(&error.base);
        error.base.error_exit = [](j_common_ptr common) {
            longjmp(reinterpret_cast<JpegError *>(common->err)->jump, 1);
        };
        if (setjmp(error.jump)) {
            jpeg_destroy_decompress(&info);
            return;
        }
        jpeg_create_decompress(&info);
        jpeg_mem_src(&info, reinterpret_cast<const unsigned char *>(jpeg.constData()), jpeg.size());
        jpeg_read_header(&info, TRUE);
        info.out_color_space = JCS_EXT_BGRX;
        jpeg_start_decompress(&info);
        const size_t stride = size_t(info.output_width) * 4;
        pixels.resize(stride * info.output_height);
        while (info.output_scanline < info.output_height) {
            unsigned char *row = pixels.data() + stride * info.output_scanline;
            jpeg_read_scanlines(&info, &row, 1);
        }
        jpeg_finish_decompress(&info);
        jpeg_destroy_decompress(&info);
    });
}
#endif

// Serves the given frames on a local channel from a thread of its own: one unasked frame for a new client,
// then one frame for every arrival of request bytes, as the worker does.
class FrameFeeder
{
public:
    FrameFeeder(const QList<QByteArray> &jpegs, const QString &name)
    {
        for (const QByteArray &jpeg : jpegs) {
            QByteArray frame;
            QDataStream(&frame, QIODevice::WriteOnly) << qint32(jpeg.size());
            m_frames.append(frame + jpeg);
        }
        m_thread.start();
        m_server = new QLocalServer;
        m_server->moveToThread(&m_thread);
        QMetaObject::invokeMethod(
            m_server,
            [this, name] {
                QLocalServer::removeServer(name);
                m_server->listen(name);
                QObject::connect(m_server, &QLocalServer::newConnection, m_server, [this] {
                    QLocalSocket *client = m_server->nextPendingConnection();
                    QObject::connect(client, &QLocalSocket::readyRead, client, [this, client] {
                        client->readAll();
                        client->write(m_frames.at(m_next++ % m_frames.size()));
                    });
                    QObject::connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
                    client->write(m_frames.at(m_next++ % m_frames.size()));
                });
            },
            Qt::BlockingQueuedConnection);
    }
    ~FrameFeeder()
    {
        QLocalServer *server = m_server;
        QMetaObject::invokeMethod(
            server, [server] { delete server; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    FrameFeeder(const FrameFeeder &) = delete;
    FrameFeeder &operator=(const FrameFeeder &) = delete;

private:
    QList<QByteArray> m_frames;
    int m_next = 0;
    QThread m_thread;
    QLocalServer *m_server = nullptr;
};

// The worker with captured frames in a thread of its own, as the client runs it.
class Worker
{
public:
    explicit Worker(const QList<QImage> &frames)
    {
        m_worker = new Analytics(QSharedPointer<CapturedFrames>::create(frames), Analytics::CameraCheckIntervalMs,
                                 Analytics::PongIntervalMs);
        // Throughput of the path itself: every request answered, as fast as it can be.
        m_worker->setPreviewIntervalMs(0);
        m_worker->moveToThread(&m_thread);
        m_thread.start();
    }
    ~Worker()
    {
        Analytics *worker = m_worker;
        QMetaObject::invokeMethod(
            worker, [worker] { delete worker; }, Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

private:
    Analytics *m_worker = nullptr;
    QThread m_thread;
};

// Lets the preview run for the given time and counts what it drew, what the GUI thread spent and the longest
// gap between two ticks of a 2 ms timer (how long a click would have waited).
void previewSlice(KestrelonPreview &preview, double seconds, Rate &rate)
{
    QEventLoop loop;
    QElapsedTimer sinceTick;
    qint64 worst = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, &loop, [&] { worst = std::max(worst, sinceTick.restart()); });
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    const qint64 drawnBefore = preview.framesDrawn();
    const double cpuBefore = threadCpuSeconds();
    const double processBefore = processCpuSeconds();
    QElapsedTimer timer;
    timer.start();
    sinceTick.start();
    ticker.start(2);
    loop.exec();
    rate.addSlice(preview.framesDrawn() - drawnBefore, double(timer.nsecsElapsed()) / 1e9);
    rate.guiCpuSeconds += threadCpuSeconds() - cpuBefore;
    rate.cpuSeconds += processCpuSeconds() - processBefore;
    rate.worstStallMs = std::max(rate.worstStallMs, worst);
}

bool startPreview(KestrelonPreview &preview, QSize view, const QString &serverName)
{
    preview.setServerName(serverName);
    preview.resize(view);
    preview.show();
    preview.sourceStart();
    preview.setNeedPreview(true);
    QElapsedTimer wait;
    wait.start();
    while (preview.framesDrawn() < 2 && wait.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return preview.framesDrawn() >= 2;
}

void printRow(QSize frame, QSize view, const char *path, const Rate &rate, const Rate &peer)
{
    const QString viewText = view.isValid() ? QStringLiteral("%1x%2").arg(view.width()).arg(view.height()) : QString();
    std::printf("%4dx%-5d %-9s %-22s %9.1f %7.2f %9.1f %7.2f %9.2f %9.2f %8lld\n", frame.width(), frame.height(),
                qPrintable(viewText), path, rate.fps(), peer.fps() > 0 ? rate.fps() / peer.fps() : 0.0, rate.bestFps,
                peer.bestFps > 0 ? rate.bestFps / peer.bestFps : 0.0, rate.cpuMsPerFrame(), rate.guiMsPerFrame(),
                static_cast<long long>(rate.worstStallMs));
}
} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir scratch;
    // The run's log, data and sockets stay out of the user's folders, and its debug output out of the figures.
    qputenv("XDG_DATA_HOME", QFile::encodeName(scratch.path()));
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(scratch.path()));
    qputenv("KESTRELON_LOG", "E");
    QDir().mkpath(scratch.path() + QStringLiteral("/Kestrelon"));
    QApplication app(argc, argv);
    qRegisterMetaType<AnalyticsParameters>("AnalyticsParameters");
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const QStringList args = app.arguments();
    const double seconds = args.size() > 1 ? args.at(1).toDouble() : 2.0;
    const QString libDir = args.size() > 2 ? args.at(2) : app.applicationDirPath() + QStringLiteral("/../lib");
    const double slice = seconds / Rounds;

    auto library = QSharedPointer<AnalyticsLibrary>::create(libDir, Platform::libraryFileName(), QString());
    if (!library->isLoaded()) {
        std::fprintf(stderr, "cannot load %s from %s\n", qPrintable(Platform::libraryFileName()), qPrintable(libDir));
        return 1;
    }

    std::printf("%-10s %-9s %-22s %9s %7s %9s %7s %9s %9s %8s\n", "frame", "view", "path", "frames/s", "ratio",
                "best f/s", "ratio", "CPU ms/fr", "GUI ms/fr", "stall ms");
    bool ok = true;
    for (const QSize size : {QSize(640, 480), QSize(1920, 1080)}) {
        const QList<QImage> frames = sceneFrames(library, scratch.path(), size);
        if (frames.isEmpty()) {
            std::fprintf(stderr, "no %dx%d frames from the library\n", size.width(), size.height());
            return 1;
        }
        QList<QByteArray> jpegs;
        for (const QImage &frame : frames)
            jpegs.append(encode(frame));

        Rate decode;
        Rate libjpeg;
        Rate encodeRate;
        Rate workerEncodeRate;
        for (int round = 0; round < Rounds; ++round) {
            bareDecode(jpegs, slice, decode);
            bareEncode(frames, slice, encodeRate);
            workerEncode(frames, slice, workerEncodeRate);
#ifdef KESTRELON_BENCH_LIBJPEG
            libjpegDecode(jpegs, slice, libjpeg);
#endif
        }
        printRow(size, QSize(), "bare QImageReader", decode, decode);
#ifdef KESTRELON_BENCH_LIBJPEG
        printRow(size, QSize(), "bare libjpeg", libjpeg, decode);
#endif
        printRow(size, QSize(), "bare encode", encodeRate, encodeRate);
        printRow(size, QSize(), "worker's encoder", workerEncodeRate, encodeRate);

        QList<QSize> views{QSize(640, 480)};
        if (size != views.first())
            views.append(size);
        for (const QSize view : views) {
            {
                const QString name = scratch.path() + QStringLiteral("/feeder");
                FrameFeeder feeder(jpegs, name);
                KestrelonPreview preview(nullptr);
                if (!startPreview(preview, view, name)) {
                    std::fprintf(stderr, "the preview drew nothing from the feeder\n");
                    ok = false;
                    continue;
                }
                Rate drawn;
                Rate peer;
                for (int round = 0; round < Rounds; ++round) {
                    bareDecode(jpegs, slice, peer);
                    previewSlice(preview, slice, drawn);
                }
                printRow(size, view, "decode+draw / decode", drawn, peer);
            }
            {
                Worker worker(frames);
                KestrelonPreview preview(nullptr);
                if (!startPreview(preview, view, Paths::localServerName(Constants::imageServerName))) {
                    std::fprintf(stderr, "the preview drew nothing from the worker\n");
                    ok = false;
                    continue;
                }
                Rate drawn;
                Rate peer;
                for (int round = 0; round < Rounds; ++round) {
                    bareEncode(frames, slice, peer);
                    previewSlice(preview, slice, drawn);
                }
                printRow(size, view, "whole path / encode", drawn, peer);
            }
        }
    }
    std::printf(
        "ratio = frames/s against the bare rate in the same run, over all slices and for the fastest slice of each "
        "(decode+draw against the bare QImageReader "
        "decode, whole path against the bare encode, libjpeg against QImageReader); CPU ms/fr = CPU of all the "
        "process's threads per frame (the whole path's stages run in parallel: its rate can reach the bare encode's "
        "only with CPU ms/fr / encode's CPU ms/fr cores free); GUI ms/fr = GUI-thread CPU per drawn frame; stall = "
        "longest gap between two ticks of a 2 ms GUI timer\n");
    return ok ? 0 : 1;
}
