// Time from process start to the first painted window and the resident memory then, for the program and
// for a bare Qt Widgets program with one 800x450 window, alternating in the same run; offscreen and under
// Xvfb. Prints the medians and the ratios (program / bare time, program - bare memory).
//
//   bench_startup [--runs N] [--platform offscreen|xvfb|both] [--without-library]
//
// --without-library starts the program without its analytics library, to tell the library's share apart.
#include "xvfbdisplay.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>

namespace {

struct Sample
{
    double ms = -1;
    double rssMb = -1;
};

qint64 monotonicNs()
{
    timespec now = {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

double median(QList<double> values)
{
    if (values.isEmpty())
        return -1;
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

bool withoutLibrary = false;

Sample measure(const QString &program, bool isKestrelon, const QString &platform, const QString &display)
{
    QTemporaryDir home;
    const QString data = home.path() + QStringLiteral("/data");
    QDir().mkpath(home.path() + QStringLiteral("/tmp"));
    QDir().mkpath(home.path() + QStringLiteral("/runtime"));
    QFile::setPermissions(home.path() + QStringLiteral("/runtime"),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    if (isKestrelon && !withoutLibrary) {
        // A fresh device with the library in place: the program starts as a user would first see it.
        QDir().mkpath(data + QStringLiteral("/Kestrelon/lib"));
        for (const QString &file : {QStringLiteral("libanalytics_shared.so"), QStringLiteral("libanalytics_vision.so")})
            QFile::copy(QStringLiteral(KESTRELON_BENCH_LIB_DIR "/") + file,
                        data + QStringLiteral("/Kestrelon/lib/") + file);
    }
    const QString report = home.path() + QStringLiteral("/first-paint");

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), data);
    // A first start registers the program for autostart; that entry belongs in the scratch folder, not in the
    // desktop session of whoever runs the benchmark.
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
    environment.insert(QStringLiteral("TMPDIR"), home.path() + QStringLiteral("/tmp"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path() + QStringLiteral("/runtime"));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    if (!display.isEmpty())
        environment.insert(QStringLiteral("DISPLAY"), display);
    environment.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral(KESTRELON_BENCH_PLUGIN_DIR));
    environment.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QStringLiteral("firstpaint"));
    environment.insert(QStringLiteral("FIRST_PAINT_REPORT"), report);
    // Nobody answers there: the program shows its registration window and keeps trying.
    environment.insert(QStringLiteral("KESTRELON_SERVER"), QStringLiteral("127.0.0.1:1"));

    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProgram(program);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    const qint64 started = monotonicNs();
    process.start();
    Sample sample;
    for (int i = 0; i < 6000 && process.state() != QProcess::NotRunning; ++i) {
        QFile file(report);
        if (file.open(QIODevice::ReadOnly)) {
            const QList<QByteArray> fields = file.readAll().trimmed().split(' ');
            if (fields.size() == 2) {
                sample.ms = double(fields.at(0).toLongLong() - started) / 1e6;
                sample.rssMb = fields.at(1).toDouble() / 1024;
                break;
            }
        }
        QThread::msleep(5);
    }
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(5000);
    }
    return sample;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments();
    withoutLibrary = arguments.contains(QStringLiteral("--without-library"));
    int runs = 7;
    QString platforms = QStringLiteral("both");
    for (int i = 1; i + 1 < arguments.size(); ++i) {
        if (arguments.at(i) == QLatin1String("--runs"))
            runs = arguments.at(i + 1).toInt();
        else if (arguments.at(i) == QLatin1String("--platform"))
            platforms = arguments.at(i + 1);
    }
    const QString bare = QStringLiteral(KESTRELON_BENCH_BIN_DIR "/bench_bare_window");
    const QString kestrelon = QStringLiteral(KESTRELON_BENCH_BIN_DIR "/kestrelon");

    QStringList platformList;
    if (platforms != QLatin1String("xvfb"))
        platformList << QStringLiteral("offscreen");
    if (platforms != QLatin1String("offscreen"))
        platformList << QStringLiteral("xcb");

    for (const QString &platform : platformList) {
        QString display;
        std::unique_ptr<XvfbDisplay> xvfb;
        if (platform == QLatin1String("xcb")) {
            xvfb = std::make_unique<XvfbDisplay>();
            if (!xvfb->start()) {
                std::printf("xvfb: Xvfb could not be started\n");
                continue;
            }
            display = xvfb->display();
        }
        QList<double> bareMs, bareRss, programMs, programRss;
        int failures = 0;
        for (int run = 0; run < runs; ++run) {
            const Sample b = measure(bare, false, platform, display);
            const Sample k = measure(kestrelon, true, platform, display);
            if (b.ms < 0 || k.ms < 0) {
                ++failures;
                continue;
            }
            bareMs << b.ms;
            bareRss << b.rssMb;
            programMs << k.ms;
            programRss << k.rssMb;
        }
        const QString name = platform == QLatin1String("xcb") ? QStringLiteral("xvfb") : platform;
        const double bm = median(bareMs), km = median(programMs), br = median(bareRss), kr = median(programRss);
        std::printf("%s: %d runs (%d failed)\n", qPrintable(name), int(bareMs.size()), failures);
        std::printf("  first painted window: bare %.0f ms, kestrelon %.0f ms, ratio %.2f (goal <= 2.00)\n", bm, km,
                    bm > 0 ? km / bm : -1);
        std::printf("  resident memory then: bare %.1f MB, kestrelon %.1f MB, difference %+.1f MB (goal <= +40)\n", br,
                    kr, kr - br);
    }
    return 0;
}
