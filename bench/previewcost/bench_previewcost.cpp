// What the program costs with its configuration window (and so its preview) open, against the analytics
// library alone on the same source for the same time, both measured from /proc. Sources: the simulated scene
// and a 640x480 25 fps video file with a picture that changes every frame. Also how many pictures reached the
// preview, against the pictures the source gave.
//
//   bench_previewcost [seconds per measurement, default 20]
//
// The program runs offscreen against a development server on free ports, with a data path of its own; it
// serves its local API on port 8081, which must be free.
#include "analytics_api.h"
#include "devserverprocess.h"
#include "httptestclient.h"
#include "platform/platform.h"
#include "testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cstdio>
#include <unistd.h>

namespace {
constexpr quint16 ApiPort = 8081;
constexpr int VideoFps = 25;

// CPU seconds (user + system, all threads) of a process so far.
double cpuSeconds(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = file.readAll();
    // Fields after the command name, which is in parentheses and may hold spaces.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return (fields.at(11).toDouble() + fields.at(12).toDouble()) / double(::sysconf(_SC_CLK_TCK));
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2)
                                          : QString();
}

double metric(const QByteArray &page, const QByteArray &name)
{
    for (const QByteArray &line : page.split('\n')) {
        if (line.startsWith(name + ' '))
            return line.mid(name.size() + 1).toDouble();
    }
    return -1;
}

// A looping 640x480 video whose every frame differs (a moving block and the frame number).
QString writeVideo(const QString &folder)
{
    const QString path = folder + QStringLiteral("/moving.avi");
    cv::VideoWriter writer(QFile::encodeName(path).toStdString(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), VideoFps,
                           cv::Size(640, 480));
    for (int i = 0; i < 10 * VideoFps; ++i) {
        cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(90, 110, 130));
        cv::rectangle(frame, cv::Rect((i * 7) % 560, 200, 80, 80), cv::Scalar(20, 200, 240), cv::FILLED);
        cv::putText(frame, std::to_string(i), cv::Point(20, 60), cv::FONT_HERSHEY_SIMPLEX, 1.5,
                    cv::Scalar(255, 255, 255), 3);
        writer.write(frame);
    }
    return path;
}

// The library alone in this process: started on the source, asked for persons ten times a second and for its
// status every 3 s as the program's worker does, measured for `seconds` after 3 s to settle.
int runLibraryAlone(const QByteArray &url, int seconds)
{
    void *params = create_params_analytics();
    set_param_analytics_int(params, ANALYTICS_KEY_CAMERA_TYPE, 4);
    set_param_analytics_str(params, ANALYTICS_KEY_STREAM_URL, url.constData());
    void *analytics = new_Analytics_params(params);
    delete_params_analytics(params);
    if (!analytics)
        return 1;
    const auto poll = [analytics](int ms) {
        QElapsedTimer timer;
        timer.start();
        int32_t words[9 * 32];
        int count = 0;
        int opened = 0;
        int width = 0;
        int height = 0;
        int faces = 0;
        for (int tick = 0; timer.elapsed() < ms; ++tick) {
            Analytics_getPersons(analytics, 32, words, &count);
            if (tick % 30 == 0)
                Analytics_getStatus(analytics, &opened, &width, &height, &faces);
            QThread::msleep(100);
        }
    };
    poll(3000);
    const double before = cpuSeconds(QCoreApplication::applicationPid());
    poll(seconds * 1000);
    std::printf("%.4f\n", (cpuSeconds(QCoreApplication::applicationPid()) - before) / seconds);
    delete_Analytics(analytics);
    return 0;
}

struct Figures
{
    double cores = -1;
    double previewFps = -1;
    QString load;
};

Figures measureProgram(const QString &url, int seconds)
{
    Figures figures;
    QTemporaryDir home;
    const QString dataPath = home.path() + QStringLiteral("/data/Kestrelon");
    QDir().mkpath(dataPath + QStringLiteral("/lib"));
    QDir().mkpath(home.path() + QStringLiteral("/tmp"));
    QDir().mkpath(home.path() + QStringLiteral("/config"));
    QDir().mkpath(home.path() + QStringLiteral("/runtime"));
    QFile::setPermissions(home.path() + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    TestEnv::installLibrary(dataPath + QStringLiteral("/lib"));
    QFile conf(dataPath + QStringLiteral("/kestrelon.conf"));
    conf.open(QIODevice::WriteOnly);
    conf.write("[General]\njsonSettings=\"{\\\"AnalyticsConfig\\\":{\\\"CameraType\\\":4,\\\"StreamUrl\\\":\\\"" +
               url.toUtf8() + "\\\"}}\"\n");
    conf.close();

    DevServerProcess server;
    if (!server.start())
        return figures;
    QProcess program;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path() + QStringLiteral("/runtime"));
    environment.insert(QStringLiteral("TMPDIR"), home.path() + QStringLiteral("/tmp"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("KESTRELON_LOG"), QStringLiteral("I"));
    environment.insert(QStringLiteral("KESTRELON_SERVER"), QStringLiteral("127.0.0.1:%1").arg(server.wsPort()));
    program.setProcessEnvironment(environment);
    program.setStandardOutputFile(QProcess::nullDevice());
    program.setStandardErrorFile(QProcess::nullDevice());
    program.start(TestEnv::binDir() + QStringLiteral("/kestrelon"), QStringList());
    if (!program.waitForStarted())
        return figures;

    // Registered through the portal: the configuration window opens and its preview starts.
    const bool approved = QTest::qWaitFor(
        [&server] {
            const QJsonArray pending =
                server.api("GET", QStringLiteral("/api/pins")).toObject().value(QStringLiteral("pending")).toArray();
            return !pending.isEmpty() && server.approvePin(pending.first().toString()) != 0;
        },
        30000);
    const auto frames = [] {
        return metric(HttpTestClient::get(ApiPort, "/metrics", 2000).body, "kestrelon_preview_frames_total");
    };
    const bool previewing = approved && QTest::qWaitFor([&frames] { return frames() > 10; }, 30000);
    if (previewing) {
        QTest::qWait(3000);
        const double framesBefore = frames();
        const double cpuBefore = cpuSeconds(program.processId());
        QElapsedTimer wall;
        wall.start();
        QTest::qWait(seconds * 1000);
        const double elapsed = wall.elapsed() / 1000.0;
        figures.cores = (cpuSeconds(program.processId()) - cpuBefore) / elapsed;
        figures.previewFps = (frames() - framesBefore) / elapsed;
        figures.load = loadAverage();
    } else {
        std::fprintf(stderr, "the program did not get to its preview (approved: %d)\n", int(approved));
    }
    program.terminate();
    program.waitForFinished(10000);
    server.stop();
    return figures;
}

double measureLibraryAlone(const QString &url, int seconds)
{
    QProcess alone;
    alone.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    alone.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--alone"), url, QString::number(seconds)});
    if (!alone.waitForFinished((seconds + 30) * 1000) || alone.exitCode() != 0)
        return -1;
    return alone.readAllStandardOutput().trimmed().toDouble();
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The programs of the build this bench belongs to.
    if (qEnvironmentVariableIsEmpty("KESTRELON_BUILD_DIR"))
        qputenv("KESTRELON_BUILD_DIR",
                QFile::encodeName(QCoreApplication::applicationDirPath() + QStringLiteral("/..")));
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.value(1) == QLatin1String("--alone"))
        return runLibraryAlone(arguments.value(2).toUtf8(), arguments.value(3).toInt());
    const int seconds = arguments.size() > 1 ? qMax(1, arguments.value(1).toInt()) : 20;

    if (HttpTestClient::get(ApiPort, "/metrics", 500).status() != 0) {
        std::fprintf(stderr, "port %d is taken: another program answers there\n", ApiPort);
        return 1;
    }
    QTemporaryDir scratch;
    const QString video = writeVideo(scratch.path());
    struct Source
    {
        const char *name;
        QString url;
        double sourceFps;
    };
    const QList<Source> sources{{"simulated scene", QStringLiteral("sim://persons=3&seed=7"), -1},
                                {"640x480 25 fps video", QStringLiteral("file://") + video, VideoFps}};
    std::printf("%-22s %10s %10s %10s %12s %10s  %s\n", "source", "program", "library", "difference", "preview fps",
                "of source", "load (1/5/15 min)");
    bool ok = true;
    for (const Source &source : sources) {
        const Figures program = measureProgram(source.url, seconds);
        const double library = measureLibraryAlone(source.url, seconds);
        ok = ok && program.cores >= 0 && library >= 0;
        const QString share = source.sourceFps > 0
                                  ? QStringLiteral("%1 %").arg(100.0 * program.previewFps / source.sourceFps, 0, 'f', 0)
                                  : QStringLiteral("-");
        std::printf("%-22s %9.1f%% %9.1f%% %9.1f%% %12.1f %10s  %s\n", source.name, 100 * program.cores, 100 * library,
                    100 * (program.cores - library), program.previewFps, qPrintable(share), qPrintable(program.load));
    }
    std::printf("CPU in %% of one core over %d s, from /proc; the library alone runs in a process of its own.\n",
                seconds);
    return ok ? 0 : 1;
}
