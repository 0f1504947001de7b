/*
 * Streams YUYV frames from a V4L2 capture node on a thread of its own and keeps the newest one as
 * BGR. The constructor opens the device and starts grabLoop only when every setup step succeeds.
 * grabLoop waits for filled buffers, converts each into m_frame under m_frameMutex and requeues
 * it, while frame() copies the newest picture out on any caller's thread. m_open turns false when
 * the device fails, and the destructor stops and joins the thread before closeDevice unmaps the
 * buffers that thread reads.
 */
#include "v4l2source.h"

#include "log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <unistd.h>

namespace analytics {
namespace {

constexpr int BufferCount = 4;
// The loop rechecks m_stop at least every 200 ms, which bounds how long the destructor waits for
// the join.
constexpr int GrabWaitMs = 200;

int xioctl(int fd, unsigned long request, void *arg)
{
    int rc = 0;
    do {
        rc = ioctl(fd, request, arg);
    } while (rc == -1 && errno == EINTR);
    return rc;
}

std::uint8_t clampByte(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

} // namespace

V4l2Source::V4l2Source(int index, int width, int height) : m_width(width), m_height(height)
{
    // A negative index skips the device. On failure, openDevice returns with whatever it had set
    // up, and closeDevice releases it.
    if (index >= 0 && openDevice(index)) {
        m_open = true;
        m_thread = std::thread(&V4l2Source::grabLoop, this);
    } else {
        closeDevice();
    }
}

V4l2Source::~V4l2Source()
{
    // The thread must end before closeDevice unmaps the buffers it reads.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
    closeDevice();
}

bool V4l2Source::openDevice(int index)
{
    const std::string path = "/dev/video" + std::to_string(index);
    m_fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) {
        logWarning("No camera at " + path + ": " + std::strerror(errno));
        return false;
    }
    v4l2_capability cap{};
    // Checks the device-wide capabilities field.
    if (xioctl(m_fd, VIDIOC_QUERYCAP, &cap) < 0 || !(cap.capabilities & V4L2_CAP_VIDEO_CAPTURE) ||
        !(cap.capabilities & V4L2_CAP_STREAMING)) {
        logWarning(path + " is not a streaming capture device");
        return false;
    }
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = static_cast<__u32>(m_width);
    fmt.fmt.pix.height = static_cast<__u32>(m_height);
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    // Only YUYV is requested; a device that substitutes another format is refused.
    if (xioctl(m_fd, VIDIOC_S_FMT, &fmt) < 0 || fmt.fmt.pix.pixelformat != V4L2_PIX_FMT_YUYV) {
        logWarning(path + " does not deliver YUYV frames");
        return false;
    }
    // The driver may pick the nearest size it supports.
    m_width = static_cast<int>(fmt.fmt.pix.width);
    m_height = static_cast<int>(fmt.fmt.pix.height);
    // Takes at least two bytes per pixel for YUYV, in case the driver reports a smaller or zero
    // line length.
    m_bytesPerLine = std::max<size_t>(fmt.fmt.pix.bytesperline, static_cast<size_t>(m_width) * 2);

    v4l2_requestbuffers req{};
    req.count = BufferCount;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(m_fd, VIDIOC_REQBUFS, &req) < 0 || req.count < 2) {
        logWarning(path + ": no capture buffers");
        return false;
    }
    for (unsigned i = 0; i < req.count; ++i) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        if (xioctl(m_fd, VIDIOC_QUERYBUF, &buf) < 0)
            return false;
        void *start = mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, buf.m.offset);
        if (start == MAP_FAILED)
            return false;
        m_buffers.push_back({start, buf.length});
        // Recorded before queueing, so closeDevice unmaps it even if QBUF fails.
        if (xioctl(m_fd, VIDIOC_QBUF, &buf) < 0)
            return false;
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(m_fd, VIDIOC_STREAMON, &type) < 0) {
        logWarning(path + ": stream did not start");
        return false;
    }
    logInfo("Camera " + path + " opened at " + std::to_string(m_width) + "x" + std::to_string(m_height));
    return true;
}

void V4l2Source::closeDevice()
{
    if (m_fd >= 0) {
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        xioctl(m_fd, VIDIOC_STREAMOFF, &type);
    }
    for (const Buffer &b : m_buffers)
        munmap(b.start, b.length);
    m_buffers.clear();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_open = false;
}

void V4l2Source::grabLoop()
{
    while (!m_stop) {
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(m_fd, &fds);
        // A 200 ms wait becomes {0 s, 200000 µs}.
        timeval tv{0, GrabWaitMs * 1000};
        const int rc = select(m_fd + 1, &fds, nullptr, nullptr, &tv);
        // EINTR falls through to the rc <= 0 branch and retries. Other errors mark the camera lost
        // and end the thread, while the last frame stays readable.
        if (rc < 0 && errno != EINTR) {
            logError("Camera lost: " + std::string(std::strerror(errno)));
            m_open = false;
            return;
        }
        if (rc <= 0)
            continue;
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        if (xioctl(m_fd, VIDIOC_DQBUF, &buf) < 0) {
            if (errno == EAGAIN)
                continue;
            logError("Camera lost: " + std::string(std::strerror(errno)));
            m_open = false;
            return;
        }
        if (buf.index < m_buffers.size())
            convert(static_cast<const std::uint8_t *>(m_buffers[buf.index].start),
                    std::min<size_t>(buf.bytesused, m_buffers[buf.index].length));
        // Requeued whether or not it was converted.
        xioctl(m_fd, VIDIOC_QBUF, &buf);
    }
}

void V4l2Source::convert(const std::uint8_t *yuyv, size_t bytes)
{
    // Incomplete buffers are skipped, and the previous frame is kept.
    if (bytes < m_bytesPerLine * static_cast<size_t>(m_height))
        return;
    // The lock spans the whole conversion, so frame() never copies a half-written picture.
    std::lock_guard<std::mutex> lock(m_frameMutex);
    // Same integer BT.601 conversion as V4l2Grabber; since the size never changes, resize only
    // allocates on the first frame.
    m_frame.resize(static_cast<size_t>(m_width) * m_height * 3);
    for (int y = 0; y < m_height; ++y) {
        const std::uint8_t *in = yuyv + static_cast<size_t>(y) * m_bytesPerLine;
        std::uint8_t *out = &m_frame[static_cast<size_t>(y) * m_width * 3];
        for (int x = 0; x + 1 < m_width; x += 2) {
            const int u = in[x * 2 + 1] - 128;
            const int v = in[x * 2 + 3] - 128;
            for (int k = 0; k < 2; ++k) {
                const int c = in[x * 2 + k * 2] - 16;
                std::uint8_t *p = out + (x + k) * 3;
                p[0] = clampByte((298 * c + 516 * u + 128) >> 8);
                p[1] = clampByte((298 * c - 100 * u - 208 * v + 128) >> 8);
                p[2] = clampByte((298 * c + 409 * v + 128) >> 8);
            }
        }
    }
    m_haveFrame = true;
}

// Returns false until the first full frame is converted; after that, each call copies the newest
// frame, even one already returned.
bool V4l2Source::frame(std::vector<std::uint8_t> &bgr)
{
    std::lock_guard<std::mutex> lock(m_frameMutex);
    if (!m_haveFrame)
        return false;
    bgr = m_frame;
    return true;
}

} // namespace analytics
