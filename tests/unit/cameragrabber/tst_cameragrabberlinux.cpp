/*
 * Tests the Linux camera enumeration without real devices. The V4l2 helpers take an Ioctl
 * callable, so RecordedDevice replays a device's answers to the capability, format and frame-size
 * queries, and replay wraps a copy of it into that callable. CameraGrabberLinux scans a folder for
 * video nodes. In the last case it gets each node's Ioctl from a factory that returns an empty one
 * for nodes that cannot be opened.
 */
#include "modules/cameragrabber/cameragrabber_linux.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>

#include <linux/videodev2.h>

namespace {
using Sizes = QList<QSize>;

// The value-initialised struct leaves index and pixel_format at zero; the replay replaces both
// with the request's values.
v4l2_frmsizeenum discrete(quint32 width, quint32 height)
{
    v4l2_frmsizeenum size{};
    size.type = V4L2_FRMSIZE_TYPE_DISCRETE;
    size.discrete.width = width;
    size.discrete.height = height;
    return size;
}

// Fills v4l2_frmsize_stepwise in its field order: minimum, maximum and step of the width, then the
// same for the height.
v4l2_frmsizeenum range(quint32 type, QSize min, QSize max, QSize step)
{
    v4l2_frmsizeenum size{};
    size.type = type;
    size.stepwise = {quint32(min.width()),  quint32(max.width()),  quint32(step.width()),
                     quint32(min.height()), quint32(max.height()), quint32(step.height())};
    return size;
}

// Answers a device gave to the enumeration ioctls, replayed the way the driver hands them out:
// one entry per index, EINVAL past the end.
struct RecordedDevice
{
    QByteArray card = "Recorded Camera";
    quint32 capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
    quint32 deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    // Pixel formats in enumeration order.
    QList<quint32> formats;
    // The frame-size answers for each format, by index. A format with no entry gets an empty list
    // and fails at index 0, like a format that offers no sizes.
    QHash<quint32, QList<v4l2_frmsizeenum>> sizes;

    // Behaves like ioctl: 0 on success, -1 with errno set on failure. Requests other than the
    // three handled ones fail too.
    int operator()(unsigned long request, void *arg) const
    {
        switch (request) {
        case VIDIOC_QUERYCAP: {
            auto *cap = static_cast<v4l2_capability *>(arg);
            // Copies at most the 32-byte card field, so a name of that length leaves no
            // terminating zero, as the 'full card field' row needs.
            std::memcpy(cap->card, card.constData(), qMin(size_t(card.size()), sizeof(cap->card)));
            cap->capabilities = capabilities;
            cap->device_caps = deviceCaps;
            return 0;
        }
        case VIDIOC_ENUM_FMT: {
            auto *format = static_cast<v4l2_fmtdesc *>(arg);
            // Only capture buffers are answered, and an index past the list ends the enumeration,
            // as a driver does.
            if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || format->index >= quint32(formats.size()))
                return fail();
            format->pixelformat = formats.at(int(format->index));
            return 0;
        }
        case VIDIOC_ENUM_FRAMESIZES: {
            auto *size = static_cast<v4l2_frmsizeenum *>(arg);
            const QList<v4l2_frmsizeenum> answers = sizes.value(size->pixel_format);
            if (size->index >= quint32(answers.size()))
                return fail();
            // The recorded answer overwrites the whole struct, so index and pixel_format are put
            // back as the caller sent them.
            const v4l2_frmsizeenum request = *size;
            *size = answers.at(int(request.index));
            size->index = request.index;
            size->pixel_format = request.pixel_format;
            return 0;
        }
        default:
            return fail();
        }
    }

    static int fail()
    {
        // EINVAL is what ends an enumeration loop.
        errno = EINVAL;
        return -1;
    }
};

V4l2::Ioctl replay(const RecordedDevice &device)
{
    // The lambda captures a copy, so the callable stays valid after the test row's data is gone.
    return [device](unsigned long request, void *arg) { return device(request, arg); };
}
} // namespace

// Needed for RecordedDevice to serve as a QTest data column.
Q_DECLARE_METATYPE(RecordedDevice)

class TestCameraGrabberLinux : public QObject
{
    Q_OBJECT

private slots:
    void noVideoDevices();
    void captureNodesOnly_data();
    void captureNodesOnly();
    void frameSizes_data();
    void frameSizes();
    void idsAreNodeNumbers();
};

void TestCameraGrabberLinux::noVideoDevices()
{
    QTemporaryDir emptyDir;
    // An empty folder counts as a successful scan with no cameras.
    CameraGrabberLinux grabber(emptyDir.path());
    QVERIFY(grabber.grabCameras());
    QVERIFY(grabber.getAvailableCameras().isEmpty());

    // Files that merely look like nodes answer no V4L2 query and are passed over.
    QFile fake(emptyDir.filePath(QStringLiteral("video0")));
    QVERIFY(fake.open(QIODevice::WriteOnly));
    fake.close();
    QVERIFY(grabber.grabCameras());
    QVERIFY(grabber.getAvailableCameras().isEmpty());

    // The default constructor scans the system's device folder, so this part runs only on machines
    // without video nodes. QDir::System is needed to list device files.
    if (QDir(QStringLiteral("/dev")).entryList({QStringLiteral("video*")}, QDir::System).isEmpty()) {
        CameraGrabberLinux system;
        QVERIFY(system.grabCameras());
        QVERIFY(system.getAvailableCameras().isEmpty());
    }
}

void TestCameraGrabberLinux::captureNodesOnly_data()
{
    QTest::addColumn<RecordedDevice>("device");
    QTest::addColumn<bool>("capture");
    QTest::addColumn<QString>("name");

    RecordedDevice webcam;
    // device_caps is valid because capabilities carry V4L2_CAP_DEVICE_CAPS, and it describes the
    // node itself.
    QTest::newRow("webcam") << webcam << true << QStringLiteral("Recorded Camera");

    RecordedDevice metadata;
    // A node whose device_caps offer only metadata is not a capture node, even though the device's
    // capabilities include video capture.
    metadata.deviceCaps = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;
    QTest::newRow("metadata node of a webcam") << metadata << false << QString();

    RecordedDevice oldDriver;
    // Without V4L2_CAP_DEVICE_CAPS the capabilities field alone decides, and here it offers
    // capture.
    oldDriver.capabilities = V4L2_CAP_VIDEO_CAPTURE;
    oldDriver.deviceCaps = 0;
    QTest::newRow("driver without device caps") << oldDriver << true << QStringLiteral("Recorded Camera");

    RecordedDevice output;
    output.capabilities = V4L2_CAP_VIDEO_OUTPUT;
    output.deviceCaps = 0;
    QTest::newRow("output device") << output << false << QString();

    RecordedDevice longName;
    longName.card = QByteArray(32, 'n'); // fills the field without a terminating zero
    QTest::newRow("full card field") << longName << true << QString(32, QLatin1Char('n'));
}

void TestCameraGrabberLinux::captureNodesOnly()
{
    QFETCH(RecordedDevice, device);
    QFETCH(bool, capture);
    QFETCH(QString, name);
    QString found;
    // Non-capture nodes leave the name empty.
    QCOMPARE(V4l2::queryCaptureName(replay(device), &found), capture);
    QCOMPARE(found, name);
}

void TestCameraGrabberLinux::frameSizes_data()
{
    QTest::addColumn<RecordedDevice>("device");
    QTest::addColumn<Sizes>("expected");

    RecordedDevice uvc;
    uvc.formats = {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG};
    // Sizes are merged in the order first seen, without repeats. YUYV gives 640x480, 320x240 and
    // 1280x720; MJPEG adds only 1920x1080.
    uvc.sizes[V4L2_PIX_FMT_YUYV] = {discrete(640, 480), discrete(320, 240), discrete(1280, 720)};
    uvc.sizes[V4L2_PIX_FMT_MJPEG] = {discrete(1280, 720), discrete(1920, 1080), discrete(640, 480)};
    QTest::newRow("discrete, two formats") << uvc << Sizes{{640, 480}, {320, 240}, {1280, 720}, {1920, 1080}};

    RecordedDevice continuous;
    continuous.formats = {V4L2_PIX_FMT_YUYV};
    // For a continuous range, the expected list holds common sizes from the range's 160x120 up to
    // its 1280x720, in ascending order.
    continuous.sizes[V4L2_PIX_FMT_YUYV] = {range(V4L2_FRMSIZE_TYPE_CONTINUOUS, {160, 120}, {1280, 720}, {1, 1})};
    QTest::newRow("continuous") << continuous
                                << Sizes{{160, 120}, {320, 240}, {640, 360}, {640, 480}, {800, 600}, {1280, 720}};

    RecordedDevice stepwise;
    stepwise.formats = {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV};
    // A size from the stepwise range is listed only where both sides sit on the 16 grid counted
    // from 320x240. 1024x768 stays because 704 and 528 are multiples of 16; 640x360 and 800x600
    // drop because 120 and 360 are not. 1920x1080 is listed as the maximum, although 840 is not a
    // multiple of 16. YUYV's 800x600 then follows as new.
    stepwise.sizes[V4L2_PIX_FMT_MJPEG] = {range(V4L2_FRMSIZE_TYPE_STEPWISE, {320, 240}, {1920, 1080}, {16, 16})};
    stepwise.sizes[V4L2_PIX_FMT_YUYV] = {discrete(640, 480), discrete(800, 600)};
    QTest::newRow("stepwise on a 16 grid, then discrete")
        << stepwise
        << Sizes{{320, 240}, {640, 480}, {1024, 768}, {1280, 720}, {1280, 960}, {1280, 1024}, {1920, 1080}, {800, 600}};

    // The analytics library reads YUYV and MJPEG only: sizes of other formats would be offered in vain.
    RecordedDevice otherFormats;
    otherFormats.formats = {V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_H264, V4L2_PIX_FMT_YUYV};
    otherFormats.sizes[V4L2_PIX_FMT_NV12] = {discrete(1920, 1080)};
    otherFormats.sizes[V4L2_PIX_FMT_H264] = {discrete(1280, 720), discrete(3840, 2160)};
    otherFormats.sizes[V4L2_PIX_FMT_YUYV] = {discrete(640, 480)};
    // Only YUYV's 640x480 remains.
    QTest::newRow("formats the library cannot read") << otherFormats << Sizes{{640, 480}};

    RecordedDevice formatWithoutSizes;
    // GREY has no recorded sizes, so its enumeration fails at index 0 and the next format is still
    // read.
    formatWithoutSizes.formats = {V4L2_PIX_FMT_GREY, V4L2_PIX_FMT_YUYV};
    formatWithoutSizes.sizes[V4L2_PIX_FMT_YUYV] = {discrete(640, 480)};
    QTest::newRow("format without sizes") << formatWithoutSizes << Sizes{{640, 480}};

    // The format enumeration fails at index 0, which gives no sizes.
    QTest::newRow("no formats") << RecordedDevice() << Sizes{};
}

void TestCameraGrabberLinux::frameSizes()
{
    QFETCH(RecordedDevice, device);
    QFETCH(Sizes, expected);
    QCOMPARE(V4l2::frameSizes(replay(device)), expected);
}

void TestCameraGrabberLinux::idsAreNodeNumbers()
{
    QTemporaryDir dir;
    QHash<QString, RecordedDevice> nodes;
    RecordedDevice first;
    first.card = "Same Camera";
    first.formats = {V4L2_PIX_FMT_YUYV};
    first.sizes[V4L2_PIX_FMT_YUYV] = {discrete(640, 480)};
    RecordedDevice metadata = first;
    metadata.deviceCaps = V4L2_CAP_META_CAPTURE;
    RecordedDevice other = first;
    other.card = "Other Camera";
    nodes.insert(QStringLiteral("video0"), first);
    nodes.insert(QStringLiteral("video1"), metadata);
    nodes.insert(QStringLiteral("video2"), first);
    nodes.insert(QStringLiteral("video10"), other);
    // Empty files stand in for the nodes; each QFile closes as it goes out of scope.
    for (const QString &name : {QStringLiteral("video0"), QStringLiteral("video1"), QStringLiteral("video2"),
                                QStringLiteral("video3"), QStringLiteral("video10"), QStringLiteral("videox")}) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }

    // The id is the node's number, the device the analytics library opens for it; video3 cannot be opened
    // and video1 is the metadata node of video0: neither is listed.
    CameraGrabberLinux grabber(dir.path(), [&](const QString &path) -> V4l2::Ioctl {
        const QString name = QFileInfo(path).fileName();
        return nodes.contains(name) ? replay(nodes.value(name)) : V4l2::Ioctl();
    });
    // video10's id is 10, taken from its name rather than its place in the listing. video0 and
    // video2 are both listed, because their ids differ though their names match.
    const QSet<CameraInfo> expected{CameraInfo{0, QStringLiteral("Same Camera"), {}},
                                    CameraInfo{2, QStringLiteral("Same Camera"), {}},
                                    CameraInfo{10, QStringLiteral("Other Camera"), {}}};
    // quickCameras lists cameras without sizes. CameraInfo equality ignores resolutions, so the
    // sizes are checked separately below.
    QCOMPARE(grabber.quickCameras(), expected);
    const QSet<CameraInfo> cameras = grabber.getAvailableCameras();
    QCOMPARE(cameras, expected);
    for (const CameraInfo &camera : cameras)
        QCOMPARE(camera.resolutions, Sizes({{640, 480}}));
}

QTEST_GUILESS_MAIN(TestCameraGrabberLinux)
#include "tst_cameragrabberlinux.moc"
