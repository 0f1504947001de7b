// The Image command's answer time, as the development server measures it from request to answer, with faces
// blurred against without, on a simulated scene of five people at 640x480. The two modes alternate in phases
// (the program restarts between them with the setting changed) so that a drifting machine load hits both alike.
//
//   bench_screenshot [commands per phase, default 20] [phases per mode, default 2]
//
// The program runs offscreen with a data path of its own; its local API port 8081 must be free.
#include "../support/benchstats.h"
#include "common/kestrelonclientconfig.h"
#include "devserverprocess.h"
#include "platform/platform.h"
#include "runningdevice.h"
#include "testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>

namespace {
const QString Scene = QStringLiteral("sim://persons=5&seed=3");

double median(QList<double> values)
{
    if (values.isEmpty())
        return -1;
    std::sort(values.begin(), values.end());
    const int n = int(values.size());
    return n % 2 ? values.at(n / 2) : (values.at(n / 2 - 1) + values.at(n / 2)) / 2;
}

void configure(const RunningDevice &device, bool blur)
{
    KestrelonClientConfig config = device.storedConfig();
    config.analyticsConfig.cameraType = AnalyticsConfig::IpCamera;
    config.analyticsConfig.streamUrl = Scene;
    config.analyticsConfig.allowSendExtraData = true;
    config.analyticsConfig.blurFaces = blur;
    config.save();
}

// Answer times of `count` Image commands, once the analytics run; empty when the program never got there.
QList<double> phase(RunningDevice &device, int count)
{
    QList<double> times;
    if (!QTest::qWaitFor([&] { return device.analyticsRunning(); }, 60000))
        return times;
    for (int i = 0; i < count + 2; ++i) {
        const QJsonObject result = device.command(QStringLiteral("Image"));
        const QJsonObject fields = result.value(QStringLiteral("fields")).toObject();
        if (result.value(QStringLiteral("type")).toString() != QLatin1String("Response"))
            continue;
        if (i >= 2) // the first answers warm the encoder and the page cache up
            times << fields.value(QStringLiteral("answerMs")).toDouble();
    }
    return times;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int perPhase = argc > 1 ? QByteArray(argv[1]).toInt() : 20;
    const int phases = argc > 2 ? QByteArray(argv[2]).toInt() : 2;

    QTemporaryDir home;
    const QString dataPath = home.path() + QStringLiteral("/data/Kestrelon");
    for (const QString &dir : QStringList{dataPath + QStringLiteral("/lib"), home.path() + QStringLiteral("/tmp"),
                                          home.path() + QStringLiteral("/runtime")})
        QDir().mkpath(dir);
    TestEnv::installLibrary(dataPath + QStringLiteral("/lib"));

    DevServerProcess server;
    if (!server.start()) {
        std::fprintf(stderr, "the development server did not start\n");
        return 1;
    }
    RunningDevice device(home.path());
    device.server = &server;
    QList<double> times[2]; // plain, blurred
    const double loadBefore = BenchStats::loadAverage();
    for (int round = 0; round < phases * 2; ++round) {
        const bool blur = round % 2 == 1;
        configure(device, blur);
        device.startRegistered(QStringLiteral("W"));
        const QList<double> got = phase(device, perPhase);
        device.program.killAll();
        if (got.isEmpty()) {
            std::fprintf(stderr, "no screenshot came back in phase %d\n", round);
            return 1;
        }
        times[blur ? 1 : 0] += got;
        std::printf("phase %d (%s): median %.2f ms over %d\n", round, blur ? "blurred" : "plain", median(got),
                    int(got.size()));
    }
    const double plain = median(times[0]);
    const double blurred = median(times[1]);
    std::printf("Image answer, median: blurred %.2f ms, plain %.2f ms, ratio %.2f (n=%d each, load %.2f -> %.2f)\n",
                blurred, plain, blurred / plain, int(times[0].size()), loadBefore, BenchStats::loadAverage());
    return 0;
}
