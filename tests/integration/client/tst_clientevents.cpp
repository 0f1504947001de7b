// The real program with a video as its camera, watched through its event stream: a person comes and goes, the
// video file is taken away and put back, and a video whose picture never changes stands in for a camera whose picture
// stays the same.
#include "common/kestrelonclientconfig.h"
#include "devserverprocess.h"
#include "eventstreamclient.h"
#include "httptestclient.h"
#include "photoscene.h"
#include "runningdevice.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

namespace {
using Event = EventStreamClient::Event;

QString cameraState()
{
    const HttpReply reply = HttpTestClient::get(RunningDevice::ApiPort, "/getCamera?format=json", 2000);
    return QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("state")).toString();
}

// The library reopens a video as soon as its file is there again: a file copied in place could be read half
// written, its cut last frame looping as a changing picture. It arrives whole, as a rename.
bool placeWhole(const QString &from, const QString &to)
{
    const QString partial = to + QStringLiteral(".part");
    return QFile::copy(from, partial) && QFile::rename(partial, to);
}

std::function<bool(const Event &)> camera(const QStringList &states)
{
    return [states](const Event &event) {
        return event.type == QLatin1String("camera") &&
               states.contains(event.data.value(QStringLiteral("state")).toString());
    };
}
} // namespace

class TestClientEvents : public QObject
{
    Q_OBJECT

private slots:
    void personAndCameraEventsOfAVideo();
};

void TestClientEvents::personAndCameraEventsOfAVideo()
{
    QTemporaryDir home;
    const QString dataPath = home.path() + QStringLiteral("/data/Kestrelon");
    QVERIFY(PhotoScene::prepareHome(home.path()));
    // 1 s of wall, 4 s with the man, 4 s of wall again, over and over.
    const QString video = home.path() + QStringLiteral("/hall camera.avi");
    QVERIFY2(!PhotoScene::writeVisitVideo(video, 25, 100, 100).isEmpty(),
             "photographs missing: see fetch-test-photos.sh");
    const QString kept = home.path() + QStringLiteral("/kept.avi");
    QVERIFY(QFile::copy(video, kept));
    // A picture that never changes: frames keep coming, all the same. The video writer stores a clip's first
    // frame at another quality than the rest, and a file camera shows it again at each rewind: the clip (15 s)
    // outlasts the time a camera takes to count as unchanged.
    const QString still =
        PhotoScene::writePictureVideo(qEnvironmentVariable("KESTRELON_TEST_PHOTOS") + QStringLiteral("/facereg.jpg"),
                                      home.path() + "/still.avi", 25 * 15);
    QVERIFY(!still.isEmpty());
    {
        KestrelonClientConfig config(dataPath + QStringLiteral("/kestrelon.conf"));
        config.analyticsConfig.cameraType = AnalyticsConfig::IpCamera;
        config.analyticsConfig.streamUrl = PhotoScene::fileUrl(video);
        config.save();
    }

    DevServerProcess server;
    QVERIFY(server.start());
    RunningDevice device(home.path());
    device.server = &server;
    device.startRegistered(QStringLiteral("I"));
    QTRY_COMPARE_WITH_TIMEOUT(cameraState(), QStringLiteral("ok"), 30000);

    EventStreamClient client(RunningDevice::ApiPort);
    QVERIFY(client.waitForEvent(camera({QStringLiteral("ok")})) >= 0);
    // Someone comes and goes; whoever was there already when we came may leave first.
    const int entered =
        client.waitForEvent([](const Event &e) { return e.type == QLatin1String("person-enter"); }, 0, 30000);
    QVERIFY2(entered >= 0, client.received.constData());
    const int id = client.events().at(entered).data.value(QStringLiteral("id")).toInt();
    const int left = client.waitForEvent(
        [id](const Event &e) {
            return e.type == QLatin1String("person-leave") && e.data.value(QStringLiteral("id")).toInt() == id;
        },
        entered, 30000);
    QVERIFY2(left >= 0, client.received.constData());
    const double duration = client.events().at(left).data.value(QStringLiteral("duration")).toDouble();
    // In view for 4 s of video, and kept a little longer by the tracker.
    QVERIFY2(duration > 2.0 && duration < 8.0, qPrintable(QString::number(duration)));
    for (const Event &event : client.events().mid(0, left + 1)) {
        if (event.type == QLatin1String("camera"))
            QCOMPARE(event.data.value(QStringLiteral("state")).toString(), QStringLiteral("ok"));
    }

    // The file goes away mid-stream: the camera is gone, or at least delivers nothing.
    int from = client.events().size();
    QVERIFY(QFile::remove(video));
    const int gone = client.waitForEvent(camera({QStringLiteral("absent"), QStringLiteral("no-frames")}), from, 15000);
    QVERIFY2(gone >= 0, client.received.constData());
    QCOMPARE(cameraState(), client.events().at(gone).data.value(QStringLiteral("state")).toString());
    // Back again: the library opens it by itself, no restart.
    from = client.events().size();
    QElapsedTimer back;
    QVERIFY(placeWhole(kept, video));
    back.start();
    const int ok = client.waitForEvent(camera({QStringLiteral("ok")}), from, 15000);
    QVERIFY2(ok >= 0, client.received.constData());
    const qint64 backMs = back.elapsed();
    qInfo("camera ok %lld ms after the video file was back", backMs);
    QVERIFY2(backMs <= 10000, qPrintable(QString::number(backMs)));

    // The same again with a picture that never changes in its place.
    from = client.events().size();
    QVERIFY(QFile::remove(video));
    QVERIFY(client.waitForEvent(camera({QStringLiteral("absent"), QStringLiteral("no-frames")}), from, 15000) >= 0);
    QVERIFY(placeWhole(still, video));
    // Ten seconds of the same picture after the file reopens; a loaded machine may take longer to get there.
    const int unchanged = client.waitForEvent(camera({QStringLiteral("unchanged")}), from, 45000);
    const QByteArray seen = client.received.right(2000) + "\n/metrics:\n" +
                            HttpTestClient::get(RunningDevice::ApiPort, "/metrics", 2000).body + "\nprogram:\n" +
                            device.program.output().right(6000);
    // The test log cuts a failure's message short; the whole of it goes out before.
    if (unchanged < 0)
        qWarning("%s", seen.constData());
    QVERIFY(unchanged >= 0);
    QVERIFY(client.events().at(unchanged).data.value(QStringLiteral("fps")).toDouble() > 10);
    QCOMPARE(cameraState(), QStringLiteral("unchanged"));

    device.program.killAll();
}

QTEST_GUILESS_MAIN(TestClientEvents)
#include "tst_clientevents.moc"
