/*
 * Captures frames from a V4L2 capture node through memory-mapped buffers and hands them out one at
 * a time as BGR pixels. open checks which of MJPEG and YUYV the device lists at the asked size,
 * sets a format, maps and queues the buffers, and starts streaming. read waits for a filled
 * buffer, decodes MJPEG with the injected decoder or converts YUYV itself, then requeues the
 * buffer. close undoes all of this; it runs before each open, on every failure path of open and in
 * the destructor, so it must work from any partial state.
 */
#include "v4l2grabber.h"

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

// The requested count; the driver may grant another number, and open accepts any count of at least
// two.
constexpr int BufferCount = 4;
// A camera that sends nothing for this long counts as lost (unplugged devices often just go quiet).
constexpr int FrameWaitMs = 2000;
// Caps how many frame-size indices offers probes.
constexpr std::uint32_t MaxEnumeration = 256;

// Retries an ioctl interrupted by a signal, so callers see only real failures.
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

V4l2Grabber::V4l2Grabber(int index, int width, int height, JpegDecoder decodeJpeg)
    : m_path("/dev/video" + std::to_string(index)),
      m_decodeJpeg(decodeJpeg),
      m_askedWidth(width),
      m_askedHeight(height),
      m_width(width),
      m_height(height)
{}

V4l2Grabber::~V4l2Grabber() { close(); }

// Walks the sizes the driver lists for `format` until the ioctl fails, which ends the list or
// marks an unknown format. Discrete entries must match exactly. A stepwise or continuous range is
// the first non-discrete entry met, and it alone decides by its min and max bounds.
bool V4l2Grabber::offers(std::uint32_t format, int width, int height) const
{
    for (std::uint32_t i = 0; i < MaxEnumeration; ++i) {
        v4l2_frmsizeenum size{};
        size.index = i;
        size.pixel_format = format;
        if (xioctl(m_fd, VIDIOC_ENUM_FRAMESIZES, &size) < 0)
            return false;
        if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            if (static_cast<int>(size.discrete.width) == width && static_cast<int>(size.discrete.height) == height)
                return true;
            continue;
        }
        const v4l2_frmsize_stepwise &r = size.stepwise;
        return width >= static_cast<int>(r.min_width) && width <= static_cast<int>(r.max_width) &&
               height >= static_cast<int>(r.min_height) && height <= static_cast<int>(r.max_height);
    }
    return false;
}

bool V4l2Grabber::setFormat(std::uint32_t format)
{
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = static_cast<__u32>(m_askedWidth);
    fmt.fmt.pix.height = static_cast<__u32>(m_askedHeight);
    fmt.fmt.pix.pixelformat = format;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    // Rejected when the driver substitutes another pixel format, leaving m_format and the sizes
    // unchanged.
    if (xioctl(m_fd, VIDIOC_S_FMT, &fmt) < 0 || fmt.fmt.pix.pixelformat != format)
        return false;
    // The driver may pick the nearest size it supports.
    m_format = format;
    m_width = static_cast<int>(fmt.fmt.pix.width);
    m_height = static_cast<int>(fmt.fmt.pix.height);
    // Takes at least two bytes per pixel, as YUYV needs; a driver reporting 0 for a 640-wide frame
    // gives 1280-byte rows.
    m_bytesPerLine = std::max<size_t>(fmt.fmt.pix.bytesperline, static_cast<size_t>(m_width) * 2);
    return true;
}

bool V4l2Grabber::open()
{
    // Releases any earlier stream, so open can be called again after a lost camera.
    close();
    m_fd = ::open(m_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0)
        return false;
    v4l2_capability cap{};
    // When V4L2_CAP_DEVICE_CAPS is set, device_caps describes this node rather than the whole
    // device.
    const bool capture =
        xioctl(m_fd, VIDIOC_QUERYCAP, &cap) == 0 &&
        (((cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities) & V4L2_CAP_VIDEO_CAPTURE) &&
        (cap.capabilities & V4L2_CAP_STREAMING);
    if (!capture) {
        logWarning(m_path + " is not a streaming capture device");
        close();
        return false;
    }
    // MJPEG first where the camera offers the size that way: raw frames at large sizes exceed what USB
    // carries at a usable rate.
    const bool mjpeg = offers(V4L2_PIX_FMT_MJPEG, m_askedWidth, m_askedHeight);
    const bool yuyv = offers(V4L2_PIX_FMT_YUYV, m_askedWidth, m_askedHeight);
    // MJPEG goes first when it is offered at the asked size or when YUYV is not. A camera listing
    // 1920x1080 under both gets MJPEG, one listing 640x480 only as YUYV gets YUYV, and with
    // neither listed MJPEG is tried and the driver picks the size.
    const std::uint32_t first = mjpeg || !yuyv ? V4L2_PIX_FMT_MJPEG : V4L2_PIX_FMT_YUYV;
    const std::uint32_t second = first == V4L2_PIX_FMT_MJPEG ? V4L2_PIX_FMT_YUYV : V4L2_PIX_FMT_MJPEG;
    if (!setFormat(first) && !setFormat(second)) {
        logWarning(m_path + " delivers neither MJPEG nor YUYV frames");
        close();
        return false;
    }

    v4l2_requestbuffers req{};
    req.count = BufferCount;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    // With fewer than two buffers, none would stay queued while one is being read.
    if (xioctl(m_fd, VIDIOC_REQBUFS, &req) < 0 || req.count < 2) {
        logWarning(m_path + ": no capture buffers");
        close();
        return false;
    }
    for (unsigned i = 0; i < req.count; ++i) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        // Starts as MAP_FAILED, so a failed QUERYBUF takes the same exit as a failed mmap.
        void *start = MAP_FAILED;
        if (xioctl(m_fd, VIDIOC_QUERYBUF, &buf) == 0)
            start = mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, m_fd, buf.m.offset);
        if (start == MAP_FAILED) {
            close();
            return false;
        }
        // Recorded before queueing, so close unmaps it even if QBUF fails.
        m_buffers.push_back({start, buf.length});
        if (xioctl(m_fd, VIDIOC_QBUF, &buf) < 0) {
            close();
            return false;
        }
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(m_fd, VIDIOC_STREAMON, &type) < 0) {
        logWarning(m_path + ": stream did not start");
        close();
        return false;
    }
    logInfo(m_path + " streams " + (m_format == V4L2_PIX_FMT_MJPEG ? "MJPEG" : "YUYV") + " at " +
            std::to_string(m_width) + "x" + std::to_string(m_height));
    return true;
}

void V4l2Grabber::close()
{
    if (m_fd >= 0) {
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // Streaming stops before the buffers are unmapped.
        xioctl(m_fd, VIDIOC_STREAMOFF, &type);
    }
    for (const Buffer &b : m_buffers)
        munmap(b.start, b.length);
    m_buffers.clear();
    if (m_fd >= 0)
        ::close(m_fd);
    // Reset so that a second close, and any read, see a closed device.
    m_fd = -1;
}

bool V4l2Grabber::read(Frame &frame)
{
    if (m_fd < 0)
        return false;
    // Broken MJPEG frames happen on a busy bus; a few in a row are skipped, a silent device is lost.
    for (int attempt = 0; attempt < 8; ++attempt) {
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(m_fd, &fds);
        // Each wait allows FrameWaitMs; 2000 ms becomes {2 s, 0 µs}.
        timeval tv{FrameWaitMs / 1000, (FrameWaitMs % 1000) * 1000};
        const int rc = select(m_fd + 1, &fds, nullptr, nullptr, &tv);
        if (rc < 0 && errno == EINTR)
            continue;
        // A timeout or select error ends the read with false.
        if (rc <= 0)
            return false;
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        if (xioctl(m_fd, VIDIOC_DQBUF, &buf) < 0) {
            // No buffer ready despite select: this costs one of the eight attempts.
            if (errno == EAGAIN)
                continue;
            return false;
        }
        bool ok = false;
        if (buf.index < m_buffers.size()) {
            const auto *data = static_cast<const std::uint8_t *>(m_buffers[buf.index].start);
            // Bounded by the mapping length in case bytesused exceeds it.
            const size_t bytes = std::min<size_t>(buf.bytesused, m_buffers[buf.index].length);
            if (m_format == V4L2_PIX_FMT_MJPEG) {
                ok = m_decodeJpeg(data, bytes, frame);
            } else if (bytes >= m_bytesPerLine * static_cast<size_t>(m_height)) {
                convertYuyv(data, bytes, frame);
                ok = true;
            }
        }
        // The buffer goes back to the driver whether or not decoding worked, so every buffer keeps
        // circulating.
        if (xioctl(m_fd, VIDIOC_QBUF, &buf) < 0)
            return false;
        if (ok) {
            frame.mediaMs = -1;
            return true;
        }
    }
    return false;
}

// Integer BT.601 studio-range conversion scaled by 256: Y 16 with U and V at 128 gives black, and
// Y 235 gives 255 in every channel. Each pixel pair shares one U and one V; with an odd width, the
// last column is not written.
void V4l2Grabber::convertYuyv(const std::uint8_t *yuyv, size_t, Frame &frame) const
{
    frame.width = m_width;
    frame.height = m_height;
    frame.bgr.resize(static_cast<size_t>(m_width) * m_height * 3);
    for (int y = 0; y < m_height; ++y) {
        // Rows start every bytesPerLine bytes, which exceeds width × 2 when the driver pads lines.
        const std::uint8_t *in = yuyv + static_cast<size_t>(y) * m_bytesPerLine;
        std::uint8_t *out = &frame.bgr[static_cast<size_t>(y) * m_width * 3];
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
}

} // namespace analytics
