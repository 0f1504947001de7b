#pragma once

// Frames for the image benchmarks: the library's simulated scene captured once, and a binding that hands the
// captured frames out in turn so that a run measures the channel and not the scene's rendering.

#include "modules/analytics/analyticsdesktop.h"
#include "modules/analytics/analyticsimpl.h"
#include "modules/analytics/analyticsparameters.h"

#include <QImage>
#include <QList>
#include <QThread>

#include <ctime>

namespace BenchFrames {
constexpr int FramesKept = 8;

inline double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

// All threads of this process: what a path costs the machine, wherever its stages run.
inline double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

inline AnalyticsParameters sceneParameters(QSize size)
{
    AnalyticsParameters params;
    params.config.cameraType = AnalyticsConfig::IpCamera;
    params.config.streamUrl = QStringLiteral("sim://persons=4&seed=3&size=%1x%2").arg(size.width()).arg(size.height());
    return params;
}

// Frames of the running scene as the binding hands them out (blue first, encoded without a swap).
inline QList<QImage> captureFrames(AnalyticsDesktop &binding, QSize size)
{
    QList<QImage> frames;
    binding.isCameraOpened(); // the status read tells the binding the frame size
    for (int i = 0; i < FramesKept; ++i) {
        QByteArray *buffer = nullptr;
        int width = 0;
        int height = 0;
        QImage::Format format = QImage::Format_Invalid;
        if (!binding.getImage(buffer, width, height, format) || QSize(width, height) != size)
            return {};
        frames.append(
            QImage(reinterpret_cast<const uchar *>(buffer->constData()), width, height, width * 3, format).copy());
        QThread::msleep(40);
    }
    return frames;
}

// Frames of the simulated scene at `size`, taken through a binding of their own; empty when the library gives none.
inline QList<QImage> sceneFrames(const QSharedPointer<AnalyticsLibrary> &library, const QString &folder, QSize size)
{
    AnalyticsDesktop binding(QStringLiteral("127.0.0.1"), 20002, folder, folder, true, 14, library);
    binding.loadLibrary(QString());
    binding.start(sceneParameters(size));
    QList<QImage> frames = captureFrames(binding, size);
    binding.stop();
    return frames;
}

// A binding that hands out captured frames in turn.
class CapturedFrames : public AnalyticsImpl
{
public:
    explicit CapturedFrames(const QList<QImage> &frames) : AnalyticsImpl(QString(), 0, QString(), QString(), false, 0)
    {
        for (const QImage &frame : frames) {
            m_frames.append(frame);
            m_buffers.append(QByteArray(reinterpret_cast<const char *>(frame.constBits()), int(frame.sizeInBytes())));
        }
    }

    bool start(const AnalyticsParameters &) override { return true; }
    bool stop() override { return true; }
    bool restart(const AnalyticsConfig &) override { return true; }
    bool startMedia(const char *, int) override { return true; }
    bool stopMedia(const char *) override { return true; }
    bool isLibraryLoaded() override { return true; }
    bool loadLibrary(const QString &) override { return true; }
    bool unloadLibrary() override { return true; }
    bool isCameraOpened() override { return true; }
    bool getPersons(std::vector<int> &) override { return false; }
    QSize cameraSize() override { return m_frames.first().size(); }
    bool getImage(QByteArray *&buffer, int &width, int &height, QImage::Format &format) override
    {
        const int index = m_next++ % m_frames.size();
        const QImage &frame = m_frames.at(index);
        buffer = &m_buffers[index];
        width = frame.width();
        height = frame.height();
        format = frame.format();
        return true;
    }

private:
    QList<QImage> m_frames;
    QList<QByteArray> m_buffers;
    int m_next = 0;
};
} // namespace BenchFrames
