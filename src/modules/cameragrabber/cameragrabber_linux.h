#pragma once

#include "modules/cameragrabber/cameragrabber.h"

#include <QList>
#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// V4L2 queries over an ioctl function, so the parsing can be fed recorded device answers.
namespace V4l2 {
using Ioctl = std::function<int(unsigned long request, void *arg)>;
// Opens a device node for queries; an empty function when the node cannot be opened.
using DeviceOpener = std::function<Ioctl(const QString &path)>;

// Opens the node itself; the returned function keeps the file open for as long as it lives.
Ioctl openDevice(const QString &path);

// False when the node cannot capture video; otherwise true with its card name in name.
bool queryCaptureName(const Ioctl &ioctlFn, QString *name);
// Picture sizes of the capture formats the analytics library reads (YUYV, MJPEG), distinct, in the order
// the device reports them.
QList<QSize> frameSizes(const Ioctl &ioctlFn);
// Sizes offered for a stepwise or continuous range: its smallest, the common sizes on its grid, its largest.
QList<QSize> stepwiseSizes(QSize min, QSize max, QSize step);
} // namespace V4l2

// Cameras as the /dev/video* capture nodes; a camera's id is its node number N of /dev/videoN, the device
// the analytics library opens for that id.
class CameraGrabberLinux : public CameraGrabber
{
public:
    explicit CameraGrabberLinux(const QString &deviceDir = QStringLiteral("/dev"),
                                V4l2::DeviceOpener opener = V4l2::openDevice);

    bool grabCameras() override;
    QSet<CameraInfo> quickCameras() override;

private:
    QSet<CameraInfo> enumerate(bool withSizes) const;
    QStringList devicePaths() const;

    QString m_deviceDir;
    V4l2::DeviceOpener m_opener;
};
