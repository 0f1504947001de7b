/*
 * Lists the V4L2 capture nodes under the device directory and reads their names and picture sizes
 * through ioctl calls. devicePaths picks and orders the numbered video nodes, enumerate opens each
 * through the opener and keeps those that can capture, and frameSizes walks formats and sizes
 * until the driver reports an end. The quick list and the full one run the same path, differing
 * only in whether sizes are read.
 */
#include "modules/cameragrabber/cameragrabber_linux.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {
// Guard against drivers that never end an enumeration.
constexpr quint32 MaxEnumerationIndex = 256;

// Skips sizes with a negative side and any already listed, so the order of first appearance is
// kept.
void appendDistinct(QList<QSize> &sizes, QSize size)
{
    if (size.isValid() && !sizes.contains(size))
        sizes.append(size);
}

// Closes the device node on every path out of the query.
class DeviceFile
{
public:
    // Opened read-write and non-blocking; a node that cannot be opened leaves m_fd at -1 and
    // isOpen false.
    explicit DeviceFile(const QString &path) : m_fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_NONBLOCK)) {}
    ~DeviceFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    DeviceFile(const DeviceFile &) = delete;
    DeviceFile &operator=(const DeviceFile &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    int ioctl(unsigned long request, void *arg) const
    {
        int rc = -1;
        // A call interrupted by a signal is retried, so EINTR never reads as a failed query.
        do {
            rc = ::ioctl(m_fd, request, arg);
        } while (rc == -1 && errno == EINTR);
        return rc;
    }

private:
    int m_fd = -1;
};
} // namespace

namespace V4l2 {

Ioctl openDevice(const QString &path)
{
    auto device = std::make_shared<DeviceFile>(path);
    if (!device->isOpen())
        return {};
    // The closure holds the shared DeviceFile, so the node stays open as long as any copy of the
    // returned function exists and closes with the last one.
    return [device](unsigned long request, void *arg) { return device->ioctl(request, arg); };
}

bool queryCaptureName(const Ioctl &ioctlFn, QString *name)
{
    v4l2_capability cap{};
    if (ioctlFn(VIDIOC_QUERYCAP, &cap) != 0)
        return false;
    // A device with several nodes reports for this node in device_caps; capabilities covers them all.
    const quint32 caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    if (!(caps & V4L2_CAP_VIDEO_CAPTURE))
        return false;
    // card is a fixed array that need not end in a zero byte, so its length is bounded by the
    // array size.
    const auto *card = reinterpret_cast<const char *>(cap.card);
    *name = QString::fromUtf8(card, static_cast<int>(strnlen(card, sizeof(cap.card))));
    return true;
}

QList<QSize> stepwiseSizes(QSize min, QSize max, QSize step)
{
    static const QList<QSize> common = {{320, 240},   {640, 360},   {640, 480},   {800, 600},
                                        {1024, 768},  {1280, 720},  {1280, 960},  {1280, 1024},
                                        {1600, 1200}, {1920, 1080}, {2560, 1440}, {3840, 2160}};
    // A zero step would otherwise divide by zero in the grid test, so it is taken as 1.
    const int stepW = std::max(step.width(), 1);
    const int stepH = std::max(step.height(), 1);
    QList<QSize> sizes;
    appendDistinct(sizes, min);
    for (const QSize &size : common) {
        const bool inside = size.width() >= min.width() && size.width() <= max.width() &&
                            size.height() >= min.height() && size.height() <= max.height();
        // Worked: min 320x240, max 1280x720, step 8x8 yields 320x240, 640x360, 640x480, 800x600,
        // 1280x720; 1024x768 is too tall, and the duplicates of min and max are skipped.
        if (inside && (size.width() - min.width()) % stepW == 0 && (size.height() - min.height()) % stepH == 0)
            appendDistinct(sizes, size);
    }
    appendDistinct(sizes, max);
    return sizes;
}

QList<QSize> frameSizes(const Ioctl &ioctlFn)
{
    QList<QSize> sizes;
    for (quint32 formatIndex = 0; formatIndex < MaxEnumerationIndex; ++formatIndex) {
        v4l2_fmtdesc format{};
        format.index = formatIndex;
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // The driver fails the call at the first index past its list, which ends the walk.
        if (ioctlFn(VIDIOC_ENUM_FMT, &format) != 0)
            break;
        // The analytics library reads these two; a size offered only in another format would not open.
        if (format.pixelformat != V4L2_PIX_FMT_YUYV && format.pixelformat != V4L2_PIX_FMT_MJPEG)
            continue;
        for (quint32 sizeIndex = 0; sizeIndex < MaxEnumerationIndex; ++sizeIndex) {
            v4l2_frmsizeenum frameSize{};
            frameSize.index = sizeIndex;
            frameSize.pixel_format = format.pixelformat;
            if (ioctlFn(VIDIOC_ENUM_FRAMESIZES, &frameSize) != 0)
                break;
            if (frameSize.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                appendDistinct(sizes, QSize(static_cast<int>(frameSize.discrete.width),
                                            static_cast<int>(frameSize.discrete.height)));
                continue;
            }
            // Stepwise and continuous ranges come as a single answer at index 0.
            const v4l2_frmsize_stepwise &range = frameSize.stepwise;
            const QList<QSize> rangeSizes =
                stepwiseSizes(QSize(static_cast<int>(range.min_width), static_cast<int>(range.min_height)),
                              QSize(static_cast<int>(range.max_width), static_cast<int>(range.max_height)),
                              QSize(static_cast<int>(range.step_width), static_cast<int>(range.step_height)));
            for (const QSize &size : rangeSizes)
                appendDistinct(sizes, size);
            break;
        }
    }
    return sizes;
}

} // namespace V4l2

CameraGrabberLinux::CameraGrabberLinux(const QString &deviceDir, V4l2::DeviceOpener opener)
    : m_deviceDir(deviceDir), m_opener(std::move(opener))
{}

bool CameraGrabberLinux::grabCameras()
{
    // Always true: nodes that cannot be opened or queried are left out rather than failing the
    // enumeration.
    m_cameras = enumerate(true);
    return true;
}

QSet<CameraInfo> CameraGrabberLinux::quickCameras() { return enumerate(false); }

QSet<CameraInfo> CameraGrabberLinux::enumerate(bool withSizes) const
{
    QSet<CameraInfo> cameras;
    for (const QString &path : devicePaths()) {
        const V4l2::Ioctl ioctlFn = m_opener(path);
        if (!ioctlFn)
            continue;
        CameraInfo camera;
        // Nodes that cannot capture video, such as a metadata node, are skipped; for the rest the
        // id is the name after its five letters "video", so video10 gives 10.
        if (!V4l2::queryCaptureName(ioctlFn, &camera.name))
            continue;
        // The analytics library opens /dev/video<id>: the id is the node's number, not a count of cameras.
        camera.id = QFileInfo(path).fileName().midRef(5).toInt();
        if (withSizes)
            camera.resolutions = V4l2::frameSizes(ioctlFn);
        cameras.insert(camera);
    }
    return cameras;
}

QStringList CameraGrabberLinux::devicePaths() const
{
    const QDir dir(m_deviceDir);
    // QDir::System is needed because device nodes are not regular files.
    QStringList names = dir.entryList({QStringLiteral("video*")}, QDir::System | QDir::Files | QDir::NoDotAndDotDot);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [](const QString &name) {
                                   bool numbered = false;
                                   // Keeps only names whose rest after "video" is a whole number,
                                   // such as video0, so enumerate can parse every id.
                                   name.midRef(5).toInt(&numbered);
                                   return !numbered;
                               }),
                names.end());
    // video10 comes after video2: the kernel numbers nodes in the order devices appeared.
    std::sort(names.begin(), names.end(),
              [](const QString &a, const QString &b) { return a.midRef(5).toInt() < b.midRef(5).toInt(); });
    QStringList paths;
    for (const QString &name : qAsConst(names))
        paths.append(dir.filePath(name));
    return paths;
}

QSharedPointer<CameraGrabber> CameraGrabber::createPlatformGrabber()
{
    return QSharedPointer<CameraGrabberLinux>::create();
}
