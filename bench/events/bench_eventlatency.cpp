// Latency from a face appearing in the camera's picture to its person-enter event, through the real program
// and its analytics library, against the first /getPersons answer that shows the person (asked every 10 ms),
// median and p95. The two alternate round by round: persons lists asked for by /getPersons reach the event
// stream too, so measuring both at once would flatter the stream.
//
// The camera is a video: 1 s of an empty wall, then a face. Each round takes the file away and puts it back;
// the library logs "Camera opened" when it starts playing the file again, so the face is due 25 frames (1 s)
// after that line's time stamp.
//
//   KESTRELON_BUILD_DIR=build/ci KESTRELON_TEST_PHOTOS=build/ci/test-photos bench_eventlatency [rounds, default 40]
//
// The program runs offscreen with a data path of its own; its local API port 8081 must be free.
#include "../support/benchstats.h"
#include "common/kestrelonclientconfig.h"
#include "devserverprocess.h"
#include "eventstreamclient.h"
#include "httptestclient.h"
#include "photoscene.h"
#include "runningdevice.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>

namespace {
constexpr int FaceFrame = 25;
constexpr int FrameMs = 40;

// UTC time stamps of the library's "Camera opened" lines, in ms since the epoch.
QList<qint64> cameraOpened(const QString &log)
{
    QList<qint64> stamps;
    QFile file(log);
    if (!file.open(QIODevice::ReadOnly))
        return stamps;
    static const QRegularExpression line(
        QStringLiteral("^(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}) .*Camera opened"));
    for (const QByteArray &text : file.readAll().split('\n')) {
        const QRegularExpressionMatch match = line.match(QString::fromUtf8(text));
        if (match.hasMatch()) {
            QDateTime when = QDateTime::fromString(match.captured(1), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
            when.setTimeSpec(Qt::UTC);
            stamps << when.toMSecsSinceEpoch();
        }
    }
    return stamps;
}

bool personOnApi()
{
    const HttpReply reply = HttpTestClient::get(RunningDevice::ApiPort, "/getPersons?format=json", 1000);
    return !QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("persons")).toArray().isEmpty();
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? QByteArray(argv[1]).toInt() : 40;

    {
        // Another program on the port would answer in ours' place.
        QTcpServer probe;
        if (!probe.listen(QHostAddress::Any, RunningDevice::ApiPort)) {
            std::fprintf(stderr, "port %d is taken\n", int(RunningDevice::ApiPort));
            return 1;
        }
    }
    QTemporaryDir home;
    const QString video = home.path() + QStringLiteral("/camera.avi");
    const QString kept = home.path() + QStringLiteral("/kept.avi");
    if (!PhotoScene::prepareHome(home.path()) || PhotoScene::writeVisitVideo(kept, FaceFrame, 250, 0).isEmpty() ||
        !QFile::copy(kept, video)) {
        std::fprintf(stderr, "could not prepare the program's home (photographs in KESTRELON_TEST_PHOTOS?)\n");
        return 1;
    }
    RunningDevice device(home.path());
    {
        KestrelonClientConfig config(device.configPath());
        config.analyticsConfig.cameraType = AnalyticsConfig::IpCamera;
        config.analyticsConfig.streamUrl = PhotoScene::fileUrl(video);
        config.save();
    }
    DevServerProcess server;
    if (!server.start()) {
        std::fprintf(stderr, "the development server did not start\n");
        return 1;
    }
    device.server = &server;
    device.startRegistered(QStringLiteral("I"));
    EventStreamClient client(RunningDevice::ApiPort);
    const QString log = device.dataPath() + QStringLiteral("/analytics.log");

    QList<double> viaEvents;
    QList<double> viaPolling;
    const double loadBefore = BenchStats::loadAverage();
    for (int round = 0; round < rounds; ++round) {
        QFile::remove(video);
        // Gone once the library has lost it and nobody is left in view.
        const int gone = client.waitForEvent(
            [](const EventStreamClient::Event &e) {
                return e.type == QLatin1String("camera") &&
                       e.data.value(QStringLiteral("state")) != QLatin1String("ok");
            },
            client.events().size(), 15000);
        QTest::qWait(300);
        const int opened = int(cameraOpened(log).size());
        const int from = client.events().size();
        QFile::copy(kept, video);
        qint64 enterMs = -1;
        qint64 pollMs = -1;
        QElapsedTimer waited;
        waited.start();
        const bool polling = round % 2 == 1;
        while ((polling ? pollMs : enterMs) < 0 && waited.elapsed() < 15000) {
            if (polling && personOnApi())
                pollMs = QDateTime::currentMSecsSinceEpoch();
            client.received += client.socket.readAll();
            const QList<EventStreamClient::Event> events = client.events();
            for (int i = from; i < events.size() && enterMs < 0; ++i) {
                if (events.at(i).type == QLatin1String("person-enter"))
                    enterMs = QDateTime::currentMSecsSinceEpoch();
            }
            QTest::qWait(10);
        }
        const QList<qint64> stamps = cameraOpened(log);
        const qint64 seenMs = polling ? pollMs : enterMs;
        if (gone < 0 || seenMs < 0 || stamps.size() <= opened) {
            std::fprintf(stderr, "round %d: no person or no camera line in time\n", round);
            continue;
        }
        const qint64 latencyMs = seenMs - (stamps.at(opened) + FaceFrame * FrameMs);
        (polling ? viaPolling : viaEvents) << double(latencyMs);
        std::printf("round %d: %s %lld ms after the face\n", round, polling ? "/getPersons" : "person-enter",
                    latencyMs);
        std::fflush(stdout);
    }
    device.program.killAll();
    if (viaEvents.isEmpty() || viaPolling.isEmpty())
        return 1;
    const double eventMedian = BenchStats::quantile(viaEvents, 0.5);
    const double pollMedian = BenchStats::quantile(viaPolling, 0.5);
    std::printf("face to person-enter: median %.0f ms, p95 %.0f ms; face to /getPersons (10 ms polling): median "
                "%.0f ms, p95 %.0f ms; ratio of medians %.2f (n=%d + %d, load %.2f -> %.2f)\n",
                eventMedian, BenchStats::quantile(viaEvents, 0.95), pollMedian, BenchStats::quantile(viaPolling, 0.95),
                pollMedian > 0 ? eventMedian / pollMedian : 0.0, int(viaEvents.size()), int(viaPolling.size()),
                loadBefore, BenchStats::loadAverage());
    return 0;
}
