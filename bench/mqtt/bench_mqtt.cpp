// The fleet publisher under load and at rest.
//
// Load: the publisher in a thread of its own, as in the program, is handed a person list every 10 ms in which ten
// persons change their attention: 1,000 person events a second, published at QoS 1 to the real mosquitto broker
// and read by mosquitto_sub, which stamps each message as it arrives. Latency is from the hand-over of the list to
// that stamp (p50, p95, max). The publisher's CPU is that of every thread but the feeding one (the publisher's and
// the client library's), per event; the feeder's own share is measured with the publisher switched off.
//
// Rest: the real program with a camera showing nobody, its CPU over a window with the publisher off and then on
// (connected to the broker, nothing to publish but its keep-alive and the figures).
//
//   KESTRELON_BUILD_DIR=build/bench bench_mqtt [seconds of load, default 10] [seconds of each rest window, default 30]
//
// The program serves port 8081: run it where that port is free (unshare -n ... for a network of its own).
#include "../support/benchstats.h"
#include "devserverprocess.h"
#include "modules/mqtt/mqttpublisher.h"
#include "mosquittobroker.h"
#include "runningdevice.h"
#include "testenv.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {
constexpr int ListIntervalMs = 10;
constexpr int PersonsPerList = 10;

// CPU seconds (user and system) of a process, or of one of its threads.
double cpuSeconds(const QString &statFile)
{
    QFile file(statFile);
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = file.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return (fields.value(11).toDouble() + fields.value(12).toDouble()) / double(sysconf(_SC_CLK_TCK));
}

// CPU seconds of every thread of this process but the calling one.
double otherThreadsCpu()
{
    const QString self = QString::number(gettid());
    double sum = 0;
    const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : tasks) {
        if (task != self)
            sum += cpuSeconds(QStringLiteral("/proc/self/task/") + task + QStringLiteral("/stat"));
    }
    return sum;
}

double threadCpu()
{
    return cpuSeconds(QStringLiteral("/proc/self/task/") + QString::number(gettid()) + QStringLiteral("/stat"));
}

struct LoadResult
{
    int events = 0;
    int received = 0;
    double p50Ms = -1, p95Ms = -1, maxMs = -1;
    double publisherCpuS = 0;
    double feederCpuS = 0;
};

LoadResult runLoad(MosquittoBroker &broker, int seconds, bool publisherOn)
{
    LoadResult result;
    const QString prefix = QStringLiteral("bench/device");
    MqttSubscriber subscriber(broker);
    if (publisherOn && !subscriber.start({prefix + QStringLiteral("/events")})) {
        std::fprintf(stderr, "mosquitto_sub did not start\n");
        return result;
    }
    QThread thread;
    thread.setObjectName(QStringLiteral("MqttThread"));
    auto *publisher = new MqttPublisher;
    publisher->moveToThread(&thread);
    thread.start();
    MqttConfig config;
    config.enabled = publisherOn;
    config.url = broker.url();
    config.topicPrefix = prefix;
    config.clientId = QStringLiteral("bench");
    QMetaObject::invokeMethod(publisher, [publisher, config] { publisher->configure(config, 1, {}, {}); });
    QTest::qWait(1000);

    std::vector<PersonInfo> persons(PersonsPerList);
    for (int i = 0; i < PersonsPerList; ++i)
        persons[size_t(i)].id = i + 1;
    // The first list brings everyone in; after it each list is PersonsPerList updates.
    QMetaObject::invokeMethod(publisher, [publisher, persons] { publisher->receivePersons(persons, {}); });
    QTest::qWait(500);
    const int lists = seconds * 1000 / ListIntervalMs;
    QList<double> sentS;
    sentS.reserve(lists);
    const double otherBefore = otherThreadsCpu();
    const double feederBefore = threadCpu();
    const int startIndex = publisherOn ? subscriber.messages().size() : 0;
    QElapsedTimer clock;
    clock.start();
    for (int list = 0; list < lists; ++list) {
        // Keep to the schedule: a late tick sends at once, never two lists in one tick.
        const qint64 due = qint64(list) * ListIntervalMs;
        while (clock.elapsed() < due) {
            QCoreApplication::processEvents();
            QThread::usleep(200);
        }
        for (PersonInfo &person : persons)
            person.attentive = !person.attentive;
        sentS << QDateTime::currentMSecsSinceEpoch() / 1000.0;
        QMetaObject::invokeMethod(publisher, [publisher, persons] { publisher->receivePersons(persons, {}); });
    }
    result.events = lists * PersonsPerList;
    if (publisherOn)
        subscriber.waitFor(
            [&](const QList<MqttSubscriber::Message> &) {
                return subscriber.messages().size() - startIndex >= result.events;
            },
            30000);
    result.publisherCpuS = otherThreadsCpu() - otherBefore;
    result.feederCpuS = threadCpu() - feederBefore;

    if (publisherOn) {
        // The probe and the entering event come first; then events in the order of the lists.
        const QList<MqttSubscriber::Message> got = subscriber.messages();
        QList<double> latencies;
        for (int i = 0; i < result.events && startIndex + i < got.size(); ++i)
            latencies << (got.at(startIndex + i).receivedS - sentS.at(i / PersonsPerList)) * 1000;
        result.received = latencies.size();
        result.p50Ms = BenchStats::quantile(latencies, 0.5);
        result.p95Ms = BenchStats::quantile(latencies, 0.95);
        result.maxMs = BenchStats::quantile(latencies, 1.0);
    }
    // Ended in its own thread, as the program ends it: offline, then the disconnect.
    QMetaObject::invokeMethod(
        publisher, [publisher] { delete publisher; }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
    return result;
}

// The program's CPU seconds over `seconds`, after a settling time.
double programCpu(RunningDevice &device, int seconds)
{
    QTest::qWait(5000);
    const QString stat = QStringLiteral("/proc/") + QString::number(device.program.pid()) + QStringLiteral("/stat");
    const double before = cpuSeconds(stat);
    QTest::qWait(seconds * 1000);
    return cpuSeconds(stat) - before;
}

double restCpu(DevServerProcess &server, const QString &home, const MosquittoBroker &broker, bool publisherOn,
               int seconds)
{
    RunningDevice device(home);
    device.server = &server;
    KestrelonClientConfig config(device.configPath());
    config.load();
    config.analyticsConfig.cameraType = AnalyticsConfig::IpCamera;
    // Nobody in view: the publisher has nothing to say but its keep-alive and its figures.
    config.analyticsConfig.streamUrl = QStringLiteral("sim://persons=0&seed=1&size=320x240");
    config.mqtt.enabled = publisherOn;
    config.mqtt.url = broker.url();
    config.save();
    static qint64 deviceId = 0;
    device.deviceId = deviceId;
    device.startRegistered(QStringLiteral("W"));
    deviceId = device.deviceId;
    const double cpu = programCpu(device, seconds);
    if (publisherOn && !QFile(device.dataPath() + QStringLiteral("/kestrelon.log")).exists())
        std::fprintf(stderr, "no log\n");
    device.program.killAll();
    return cpu;
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    MqttPublisher::registerMetaTypes();
    const int loadSeconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int restSeconds = argc > 2 ? std::max(5, std::atoi(argv[2])) : 30;
    QTemporaryDir folder;
    MosquittoBroker broker(folder.path() + QStringLiteral("/broker"));
    if (!broker.start()) {
        std::fprintf(stderr, "%s\n", qPrintable(broker.error()));
        return 1;
    }

    std::printf("load average before: %.2f (the machine is shared: figures move with it)\n", BenchStats::loadAverage());
    const LoadResult off = runLoad(broker, loadSeconds, false);
    const LoadResult on = runLoad(broker, loadSeconds, true);
    std::printf("load: %d events in %d s (%d a second), %d received\n", on.events, loadSeconds, on.events / loadSeconds,
                on.received);
    std::printf("latency hand-over to subscriber: p50 %.1f ms, p95 %.1f ms, max %.1f ms\n", on.p50Ms, on.p95Ms,
                on.maxMs);
    std::printf("publisher and client library threads: %.2f s CPU = %.1f us an event; feeder %.2f s (%.2f s with "
                "the publisher off)\n",
                on.publisherCpuS, on.publisherCpuS * 1e6 / std::max(1, on.events), on.feederCpuS, off.feederCpuS);
    std::printf("load average after load: %.2f\n", BenchStats::loadAverage());

    DevServerProcess server;
    if (!server.start()) {
        std::fprintf(stderr, "development server did not start\n");
        return 1;
    }
    const QString home = folder.path() + QStringLiteral("/home");
    for (const char *dir : {"/data/Kestrelon/lib", "/tmp", "/runtime"})
        QDir().mkpath(home + QLatin1String(dir));
    TestEnv::installLibrary(home + QStringLiteral("/data/Kestrelon/lib"));
    const double restOff = restCpu(server, home, broker, false, restSeconds);
    const double restOn = restCpu(server, home, broker, true, restSeconds);
    std::printf("program at rest over %d s: publisher off %.2f%% of a core, on %.2f%% (difference %+.2f points)\n",
                restSeconds, restOff * 100 / restSeconds, restOn * 100 / restSeconds,
                (restOn - restOff) * 100 / restSeconds);
    std::printf("load average after: %.2f\n", BenchStats::loadAverage());
    return 0;
}
