/*
 * Tests USBCameraManager on a FakeCameraGrabber whose device list, failGrab flag and grabCount
 * each case sets or reads. The manager keeps only sizes within the default bounds, which the rows
 * show to be 640x480 to 1920x1280, per side. It lists cameras that keep any size as JSON entries
 * with id, name and res, judges configs against them and picks a default. It emits
 * availableChanged when a query or a poll finds a different camera set, where a camera is known by
 * id and name only.
 */
#include "modules/cameramanager/usbcameramanager.h"

#include "fakecameragrabber.h"
#include "logcapture.h"

#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

namespace {
using Sizes = QList<QSize>;

CameraInfo camera(int id, const QString &name, const Sizes &sizes) { return CameraInfo{id, name, sizes}; }

QSharedPointer<FakeCameraGrabber> grabberWith(const QList<CameraInfo> &devices)
{
    return QSharedPointer<FakeCameraGrabber>::create(devices);
}

// The manager belongs to parent and is deleted with it; each case makes a local QObject owner for
// this.
USBCameraManager *managerOn(QSharedPointer<FakeCameraGrabber> grabber, QObject *parent)
{
    return new USBCameraManager(USBCameraManager::DefaultMinSize, USBCameraManager::DefaultMaxSize, grabber, parent);
}

// Reads the res array of {w, h} objects; a camera without it gives an empty list.
Sizes sizesOf(const QJsonObject &cameraJson)
{
    Sizes sizes;
    for (const QJsonValue &res : cameraJson.value(QStringLiteral("res")).toArray())
        sizes.append(QSize(res[QStringLiteral("w")].toInt(), res[QStringLiteral("h")].toInt()));
    return sizes;
}
} // namespace

class TestUSBCameraManager : public QObject
{
    Q_OBJECT

private slots:
    void cameraIdentityIgnoresSizes();
    void availableJsonKeepsSizesWithinBounds_data();
    void availableJsonKeepsSizesWithinBounds();
    void availableJsonListsEveryCamera();
    void isAvailable_data();
    void isAvailable();
    void identicalEnumerationsAnnounceOnce();
    void sizeChangesAreNotNoticed();
    void failedGrabEmptiesTheList();
    void grabsAgainOnlyWhenNeeded();
    void defaultConfig_data();
    void defaultConfig();
};

// Equality and hash use id and name, never sizes. Ordering compares the id first, so (0, Z) sorts
// before (1, A), and the name only breaks ties.
void TestUSBCameraManager::cameraIdentityIgnoresSizes()
{
    const CameraInfo a = camera(1, QStringLiteral("Cam"), {{640, 480}});
    const CameraInfo b = camera(1, QStringLiteral("Cam"), {{1280, 720}});
    QCOMPARE(a, b);
    QCOMPARE(qHash(a), qHash(b));
    QVERIFY(a != camera(2, QStringLiteral("Cam"), {}));
    QVERIFY(a != camera(1, QStringLiteral("Other"), {}));
    QVERIFY(camera(0, QStringLiteral("Z"), {}) < camera(1, QStringLiteral("A"), {}));
    QVERIFY(camera(1, QStringLiteral("A"), {}) < camera(1, QStringLiteral("B"), {}));
}

void TestUSBCameraManager::availableJsonKeepsSizesWithinBounds_data()
{
    // offered holds the sizes the grabber reports; listed holds those expected in the JSON, in the
    // same order.
    QTest::addColumn<Sizes>("offered");
    QTest::addColumn<Sizes>("listed");

    QTest::newRow("small, vga, full hd") << Sizes{{320, 240}, {640, 480}, {1920, 1080}}
                                         << Sizes{{640, 480}, {1920, 1080}};
    QTest::newRow("only 2560x1440") << Sizes{{2560, 1440}} << Sizes{};
    // Both limits are inclusive: 640x480 and 1920x1280 pass.
    QTest::newRow("bounds inclusive") << Sizes{{1920, 1280}, {640, 480}} << Sizes{{1920, 1280}, {640, 480}};
    // Each size has exactly one side out of bounds: height 1281, width 639, width 2000, height
    // 400.
    QTest::newRow("one side outside") << Sizes{{1920, 1281}, {639, 480}, {2000, 720}, {800, 400}} << Sizes{};
    QTest::newRow("no sizes") << Sizes{} << Sizes{};
}

void TestUSBCameraManager::availableJsonKeepsSizesWithinBounds()
{
    QFETCH(Sizes, offered);
    QFETCH(Sizes, listed);
    QObject owner;
    USBCameraManager *manager = managerOn(grabberWith({camera(3, QStringLiteral("USB Cam"), offered)}), &owner);

    const QJsonArray json = manager->availableJson();
    // A camera with no size left in bounds is not listed at all.
    if (listed.isEmpty()) {
        QVERIFY(json.isEmpty());
        return;
    }
    QCOMPARE(json.size(), 1);
    const QJsonObject entry = json.first().toObject();
    QCOMPARE(entry.value(QStringLiteral("name")).toString(), QStringLiteral("USB Cam"));
    QCOMPARE(entry.value(QStringLiteral("id")).toInt(), 3);
    QCOMPARE(sizesOf(entry), listed);
}

void TestUSBCameraManager::availableJsonListsEveryCamera()
{
    QObject owner;
    // Two devices with the same name stay apart by their ids.
    USBCameraManager *manager = managerOn(
        grabberWith({camera(0, QStringLiteral("Same"), {{640, 480}}), camera(1, QStringLiteral("Same"), {{1280, 720}}),
                     camera(2, QStringLiteral("Huge"), {{3840, 2160}})}),
        &owner);
    QMap<int, Sizes> byId;
    for (const QJsonValue &value : manager->availableJson())
        byId.insert(value[QStringLiteral("id")].toInt(), sizesOf(value.toObject()));
    // Camera 2 offers only 3840x2160, so it is missing from the map.
    QCOMPARE(byId, (QMap<int, Sizes>{{0, {{640, 480}}}, {1, {{1280, 720}}}}));
}

void TestUSBCameraManager::isAvailable_data()
{
    QTest::addColumn<USBCameraConfig>("config");
    QTest::addColumn<bool>("available");
    QTest::addColumn<bool>("warned");

    QTest::newRow("offered size") << USBCameraConfig(0, 1280, 720) << true << false;
    // 800x600 lies within bounds but is not offered, so the result is false without a warning;
    // only sizes outside the bounds warn.
    QTest::newRow("size not offered") << USBCameraConfig(0, 800, 600) << false << false;
    // Sizes of camera 1 do not count for camera 0.
    QTest::newRow("size of another camera") << USBCameraConfig(0, 1920, 1080) << false << false;
    QTest::newRow("unknown camera") << USBCameraConfig(5, 640, 480) << false << false;
    QTest::newRow("too large") << USBCameraConfig(0, 2560, 1440) << false << true;
    QTest::newRow("too small") << USBCameraConfig(0, 320, 240) << false << true;
}

void TestUSBCameraManager::isAvailable()
{
    QFETCH(USBCameraConfig, config);
    QFETCH(bool, available);
    QFETCH(bool, warned);
    QObject owner;
    USBCameraManager *manager = managerOn(grabberWith({camera(0, QStringLiteral("A"), {{640, 480}, {1280, 720}}),
                                                       camera(1, QStringLiteral("B"), {{1920, 1080}})}),
                                          &owner);
    // Created after the manager, so only messages from isAvailable are counted.
    const LogCapture log;
    QCOMPARE(manager->isAvailable(config), available);
    const QString warning = QStringLiteral("Size ") + QString::number(config.cameraWidth) + QStringLiteral("x") +
                            QString::number(config.cameraHeight) + QStringLiteral(" not in bound ");
    // An out-of-bounds config gives exactly one warning that starts like 'Size 320x240 not in
    // bound '; other configs give none.
    QCOMPARE(log.count('W', warning), warned ? 1 : 0);
}

void TestUSBCameraManager::identicalEnumerationsAnnounceOnce()
{
    QObject owner;
    auto grabber = grabberWith({});
    USBCameraManager *manager = managerOn(grabber, &owner);
    QSignalSpy changed(manager, &USBCameraManager::availableChanged);

    // The first query after this finds the new camera and announces it once; the next two queries
    // see the same set and stay quiet.
    grabber->devices = {camera(0, QStringLiteral("A"), {{640, 480}})};
    manager->availableJson();
    manager->isAvailable(USBCameraConfig(0, 640, 480));
    manager->defaultConfig();
    QCOMPARE(changed.count(), 1);

    // Polling sees the same list again and stays quiet until a camera goes away.
    manager->startPolling(5);
    QTest::qWait(40);
    QCOMPARE(changed.count(), 1);
    grabber->devices.clear();
    // The next poll notices the emptied list within the 2 s timeout.
    QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 2, 2000);
    manager->stopPolling();
    // After stopPolling nothing queries, so the camera's return goes unannounced.
    grabber->devices = {camera(0, QStringLiteral("A"), {{640, 480}})};
    QTest::qWait(40);
    QCOMPARE(changed.count(), 2);
}

void TestUSBCameraManager::sizeChangesAreNotNoticed()
{
    QObject owner;
    auto grabber = grabberWith({camera(0, QStringLiteral("A"), {{640, 480}})});
    USBCameraManager *manager = managerOn(grabber, &owner);
    QSignalSpy changed(manager, &USBCameraManager::availableChanged);

    // Same id and name with a new size counts as the same camera. The cached 640x480 is still
    // listed, 1280x720 is refused, and nothing is announced.
    grabber->devices = {camera(0, QStringLiteral("A"), {{1280, 720}})};
    QCOMPARE(sizesOf(manager->availableJson().first().toObject()), Sizes({{640, 480}}));
    QVERIFY(!manager->isAvailable(USBCameraConfig(0, 1280, 720)));
    QCOMPARE(changed.count(), 0);
}

void TestUSBCameraManager::failedGrabEmptiesTheList()
{
    QObject owner;
    auto grabber = grabberWith({camera(0, QStringLiteral("A"), {{640, 480}})});
    USBCameraManager *manager = managerOn(grabber, &owner);
    QSignalSpy changed(manager, &USBCameraManager::availableChanged);

    // A new camera forces a full enumeration, which fails.
    grabber->devices.append(camera(1, QStringLiteral("B"), {{640, 480}}));
    // The grab fails. The error text below is matched character for character as logged.
    grabber->failGrab = true;
    const LogCapture log;
    QVERIFY(manager->availableJson().isEmpty());
    QCOMPARE(log.count('E', QStringLiteral("Could not get available cameras. Failde to grab cameras")), 1);
    // The list went from camera A to nothing, so one change is announced.
    QCOMPARE(changed.count(), 1);
}

void TestUSBCameraManager::grabsAgainOnlyWhenNeeded()
{
    // A camera without sizes may not have been read completely, so it is read again every time.
    auto grabber = grabberWith({camera(0, QStringLiteral("A"), {})});
    // Two reads make two grabs, which shows the fake's construction did not grab.
    grabber->getAvailableCameras();
    grabber->getAvailableCameras();
    QCOMPARE(grabber->grabCount, 2);

    // Once every camera has sizes, one more grab reads them (count 3); later reads reuse them
    // (still 3).
    grabber->devices = {camera(0, QStringLiteral("A"), {{640, 480}})};
    grabber->getAvailableCameras();
    QCOMPARE(grabber->grabCount, 3);
    grabber->getAvailableCameras();
    QCOMPARE(grabber->grabCount, 3);
    QCOMPARE(grabber->getAvailableCameras().begin()->resolutions, Sizes({{640, 480}}));

    // A new camera changes the set and forces a grab (count 4).
    grabber->devices.append(camera(1, QStringLiteral("B"), {{640, 480}}));
    QCOMPARE(grabber->getAvailableCameras().size(), 2);
    QCOMPARE(grabber->grabCount, 4);
}

void TestUSBCameraManager::defaultConfig_data()
{
    QTest::addColumn<QList<CameraInfo>>("devices");
    QTest::addColumn<USBCameraConfig>("expected");

    // Without a usable camera the default is id 0 at 640x480.
    QTest::newRow("no camera") << QList<CameraInfo>{} << USBCameraConfig(0, 640, 480);
    QTest::newRow("camera without usable size")
        << QList<CameraInfo>{camera(4, QStringLiteral("A"), {{320, 240}})} << USBCameraConfig(0, 640, 480);
    // 640x480 is picked even though 1280x720 comes first in the list.
    QTest::newRow("camera with vga") << QList<CameraInfo>{camera(2, QStringLiteral("A"), {{1280, 720}, {640, 480}})}
                                     << USBCameraConfig(2, 640, 480);
}

void TestUSBCameraManager::defaultConfig()
{
    QFETCH(QList<CameraInfo>, devices);
    QFETCH(USBCameraConfig, expected);
    QObject owner;
    const USBCameraConfig config = managerOn(grabberWith(devices), &owner)->defaultConfig();
    QCOMPARE(config.cameraId, expected.cameraId);
    QCOMPARE(config.cameraWidth, expected.cameraWidth);
    QCOMPARE(config.cameraHeight, expected.cameraHeight);
}

QTEST_GUILESS_MAIN(TestUSBCameraManager)
#include "tst_usbcameramanager.moc"
