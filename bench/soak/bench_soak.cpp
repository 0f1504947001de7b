// The program over hours, as a signage PC runs it: the real program against the development server with the
// simulated scene (or a video), its local API under a steady load (persons, status, event-stream clients that
// come and go), a server command every few seconds (settings, config, image, log, analytics restart), and its
// resident memory, open descriptors, threads and CPU sampled into a CSV file and a plot.
//
//   bench_soak [--minutes M=120] [--sample-seconds S=10] [--warmup-minutes W] [--out DIR=.] [--camera URL]
//              [--check]
//
// --check judges the run (the short run of the test command): after the warm-up (default a fifth of the run,
// at least one minute) descriptors and threads hold still, the program logged no error, and every request
// and command was answered. The program runs offscreen with a data path of its own; port 8081 must be free.
#include "common/kestrelonclientconfig.h"
#include "devserverprocess.h"
#include "eventstreamclient.h"
#include "httptestclient.h"
#include "runningdevice.h"
#include "testenv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <unistd.h>

namespace {

struct Options
{
    double minutes = 120;
    int sampleSeconds = 10;
    double warmupMinutes = -1;
    QString out = QStringLiteral(".");
    QString camera = QStringLiteral("sim://persons=3&seed=7");
    bool check = false;
};

struct Sample
{
    double seconds = 0;
    double rssMb = 0;
    int descriptors = 0;
    int threads = 0;
    double cpuPercent = 0;
    qint64 requests = 0;
    qint64 failures = 0;
};

QByteArray readProc(qint64 pid, const char *name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

qint64 statusField(const QByteArray &status, const QByteArray &name)
{
    for (const QByteArray &line : status.split('\n')) {
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// User plus system time of the process, in clock ticks.
qint64 cpuTicks(qint64 pid)
{
    const QByteArray stat = readProc(pid, "stat");
    // The command name may hold spaces: the fields count from after its closing parenthesis.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 12 ? fields.at(11).toLongLong() + fields.at(12).toLongLong() : -1;
}

int descriptorCount(qint64 pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

double median(QList<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

// Three panels over time: resident memory, descriptors and threads, CPU.
void plot(const QList<Sample> &samples, const QString &path)
{
    const int width = 1000, panelHeight = 220, margin = 50;
    QImage image(width, 3 * panelHeight + margin, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const double span = samples.isEmpty() ? 1 : std::max(1.0, samples.last().seconds);
    struct Series
    {
        const char *name;
        QColor colour;
        std::function<double(const Sample &)> value;
    };
    const QList<QList<Series>> panels{
        {{"RSS (MB)", Qt::darkBlue, [](const Sample &s) { return s.rssMb; }}},
        {{"descriptors", Qt::darkGreen, [](const Sample &s) { return double(s.descriptors); }},
         {"threads", Qt::darkMagenta, [](const Sample &s) { return double(s.threads); }}},
        {{"CPU (% of a core)", Qt::darkRed, [](const Sample &s) { return s.cpuPercent; }}}};
    for (int p = 0; p < panels.size(); ++p) {
        const QRect area(margin, p * panelHeight + 20, width - 2 * margin, panelHeight - 50);
        double top = 1;
        for (const Series &series : panels.at(p))
            for (const Sample &sample : samples)
                top = std::max(top, series.value(sample) * 1.15);
        painter.setPen(Qt::gray);
        painter.drawRect(area);
        painter.setPen(Qt::black);
        painter.drawText(area.left(), area.top() - 5, QStringLiteral("0 to %1").arg(top, 0, 'f', 1));
        int legend = area.left() + 120;
        for (const Series &series : panels.at(p)) {
            painter.setPen(QPen(series.colour, 2));
            painter.drawText(legend, area.top() - 5, QLatin1String(series.name));
            legend += 160;
            QPolygonF line;
            for (const Sample &sample : samples)
                line << QPointF(area.left() + area.width() * sample.seconds / span,
                                area.bottom() - area.height() * series.value(sample) / top);
            painter.drawPolyline(line);
        }
    }
    painter.setPen(Qt::black);
    painter.drawText(margin, 3 * panelHeight + 30, QStringLiteral("time: 0 to %1 min").arg(span / 60, 0, 'f', 1));
    painter.end();
    image.save(path);
}

} // namespace

int main(int argc, char *argv[])
{
    // A GUI application for the plot's text (the offscreen platform does).
    QGuiApplication app(argc, argv);
    Options options;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        const QString value = args.value(i + 1);
        if (args.at(i) == QLatin1String("--minutes"))
            options.minutes = value.toDouble(), ++i;
        else if (args.at(i) == QLatin1String("--sample-seconds"))
            options.sampleSeconds = std::max(1, value.toInt()), ++i;
        else if (args.at(i) == QLatin1String("--warmup-minutes"))
            options.warmupMinutes = value.toDouble(), ++i;
        else if (args.at(i) == QLatin1String("--out"))
            options.out = value, ++i;
        else if (args.at(i) == QLatin1String("--camera"))
            options.camera = value, ++i;
        else if (args.at(i) == QLatin1String("--check"))
            options.check = true;
        else {
            std::fprintf(stderr, "unknown argument %s\n", qPrintable(args.at(i)));
            return 2;
        }
    }
    if (options.warmupMinutes < 0)
        options.warmupMinutes = std::max(1.0, options.minutes / 5);
    QDir().mkpath(options.out);

    QTemporaryDir home;
    DevServerProcess server;
    if (!server.start()) {
        std::fprintf(stderr, "the development server did not start\n");
        return 1;
    }
    RunningDevice device(home.path());
    device.server = &server;
    if (!device.prepareScene(options.camera,
                             [](KestrelonClientConfig &config) { config.analyticsConfig.allowSendExtraData = true; })) {
        std::fprintf(stderr, "could not install the analytics library\n");
        return 1;
    }
    // Errors are what the check reads; the info lines would only grow the file.
    device.startRegistered(QStringLiteral("W"));
    if (!QTest::qWaitFor([&] { return device.analyticsRunning(); }, 60000)) {
        std::fprintf(stderr, "the analytics never ran\n%s\n", server.log().constData());
        return 1;
    }
    const qint64 pid = device.program.pid();
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    std::printf("soak: program %lld, %.1f min, a sample every %d s, warm-up %.1f min, camera %s\n", pid,
                options.minutes, options.sampleSeconds, options.warmupMinutes, qPrintable(options.camera));
    std::fflush(stdout);

    qint64 requests = 0, failures = 0, commandsSent = 0, eventClients = 0;
    QStringList failureNotes;
    const auto fail = [&](const QString &what) {
        ++failures;
        if (failureNotes.size() < 20)
            failureNotes << what;
    };
    const QByteArray targets[] = {"/getPersons?format=json", "/getStatus?format=json", "/getPin?format=text",
                                  "/metrics"};
    const QString commands[] = {QStringLiteral("Settings"), QStringLiteral("Image"), QStringLiteral("Logcat"),
                                QStringLiteral("Restart")};
    std::unique_ptr<EventStreamClient> events;

    QList<Sample> samples;
    QElapsedTimer clock;
    clock.start();
    qint64 lastTicks = cpuTicks(pid);
    qint64 lastSampleMs = 0, lastCommandMs = 0, lastEventsMs = 0;
    int round = 0;
    const qint64 endMs = qint64(options.minutes * 60000);
    while (clock.elapsed() < endMs && device.program.isRunning()) {
        const HttpReply reply = HttpTestClient::get(RunningDevice::ApiPort, targets[round % 4], 5000);
        ++requests;
        if (reply.status() != 200)
            fail(QStringLiteral("%1 answered %2").arg(QLatin1String(targets[round % 4])).arg(reply.status()));
        ++round;

        if (clock.elapsed() - lastEventsMs >= 5000) {
            // A new event-stream client every 5 s; the one before leaves without a word.
            events = std::make_unique<EventStreamClient>(RunningDevice::ApiPort);
            ++requests;
            ++eventClients;
            if (!events->waitFor("\n\n", 5000))
                fail(QStringLiteral("the event stream did not answer"));
            lastEventsMs = clock.elapsed();
        }
        if (clock.elapsed() - lastCommandMs >= 3000) {
            const QString name = commands[(lastCommandMs / 3000) % 4];
            const QJsonObject result = device.command(name);
            ++requests;
            ++commandsSent;
            if (result.value(QStringLiteral("type")).toString() != QLatin1String("Response"))
                fail(name + QStringLiteral(": ") +
                     QString::fromUtf8(QJsonDocument(result).toJson(QJsonDocument::Compact)));
            // After a restart of the analytics the next command waits until they run again.
            if (name == QLatin1String("Restart") && !QTest::qWaitFor([&] { return device.analyticsRunning(); }, 30000))
                fail(QStringLiteral("the analytics did not run again after a restart"));
            lastCommandMs = clock.elapsed();
        }
        QTest::qWait(100);

        if (clock.elapsed() - lastSampleMs >= options.sampleSeconds * 1000) {
            const qint64 ticks = cpuTicks(pid);
            const double intervalS = (clock.elapsed() - lastSampleMs) / 1000.0;
            Sample sample;
            sample.seconds = clock.elapsed() / 1000.0;
            const QByteArray status = readProc(pid, "status");
            sample.rssMb = statusField(status, "VmRSS") / 1024.0;
            sample.threads = int(statusField(status, "Threads"));
            sample.descriptors = descriptorCount(pid);
            sample.cpuPercent = 100.0 * double(ticks - lastTicks) / double(ticksPerSecond) / intervalS;
            sample.requests = requests;
            sample.failures = failures;
            samples << sample;
            lastTicks = ticks;
            lastSampleMs = clock.elapsed();
            std::printf("%7.0f s  RSS %7.1f MB  fds %4d  threads %3d  CPU %5.1f %%  requests %lld  failures %lld\n",
                        sample.seconds, sample.rssMb, sample.descriptors, sample.threads, sample.cpuPercent, requests,
                        failures);
            std::fflush(stdout);
        }
    }
    events.reset();
    const bool survived = device.program.isRunning();

    QFile csv(options.out + QStringLiteral("/soak.csv"));
    if (csv.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        QTextStream out(&csv);
        out << "seconds,rss_mb,descriptors,threads,cpu_percent,requests,failures\n";
        for (const Sample &s : qAsConst(samples))
            out << s.seconds << ',' << s.rssMb << ',' << s.descriptors << ',' << s.threads << ',' << s.cpuPercent << ','
                << s.requests << ',' << s.failures << '\n';
    }
    plot(samples, options.out + QStringLiteral("/soak.png"));

    // After the warm-up: the first and the last third of what is left, compared by their medians.
    QList<Sample> settled;
    for (const Sample &s : qAsConst(samples))
        if (s.seconds >= options.warmupMinutes * 60)
            settled << s;
    const int third = std::max(1, int(settled.size()) / 3);
    const auto medianOf = [](const QList<Sample> &part, double Sample::*field) {
        QList<double> values;
        for (const Sample &s : part)
            values << s.*field;
        return median(values);
    };
    const auto medianInt = [](const QList<Sample> &part, int Sample::*field) {
        QList<double> values;
        for (const Sample &s : part)
            values << double(s.*field);
        return median(values);
    };
    const QList<Sample> early = settled.mid(0, third), late = settled.mid(settled.size() - third);
    const double rssEarly = medianOf(early, &Sample::rssMb), rssLate = medianOf(late, &Sample::rssMb);
    const double fdsGrowth = medianInt(late, &Sample::descriptors) - medianInt(early, &Sample::descriptors);
    const double threadsGrowth = medianInt(late, &Sample::threads) - medianInt(early, &Sample::threads);

    QFile log(device.dataPath() + QStringLiteral("/kestrelon.log"));
    QStringList errors;
    if (log.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : log.readAll().split('\n')) {
            // The library's version goes out at the error level at every start, on purpose; and a person query
            // that meets the analytics while the soak restarts them is told so at the error level too.
            if (line.contains("|E]") && !line.contains("AnalyticsLibrary created. Version: ") &&
                !line.contains("Could not get persons, analytics was not created"))
                errors << QString::fromUtf8(line);
        }
    }
    std::printf("after warm-up: RSS %.1f -> %.1f MB (%+.1f %%), descriptors %+.0f, threads %+.0f; %lld requests "
                "(%lld server commands, %lld event clients), %lld failures, %d error lines, program %s\n",
                rssEarly, rssLate, rssEarly > 0 ? 100 * (rssLate - rssEarly) / rssEarly : 0.0, fdsGrowth, threadsGrowth,
                requests, commandsSent, eventClients, failures, int(errors.size()), survived ? "running" : "GONE");
    for (const QString &note : qAsConst(failureNotes))
        std::printf("  failure: %s\n", qPrintable(note));
    for (const QString &line : errors.mid(0, 20))
        std::printf("  error: %s\n", qPrintable(line));
    std::printf("wrote %s/soak.csv and %s/soak.png\n", qPrintable(options.out), qPrintable(options.out));

    if (!options.check)
        return survived ? 0 : 1;
    // An event client connected at one sample and not the next moves the count by one or two.
    const bool holds =
        survived && settled.size() >= 3 && fdsGrowth <= 2 && threadsGrowth <= 1 && failures == 0 && errors.isEmpty();
    std::printf("soak check: %s\n", holds ? "passed" : "FAILED");
    return holds ? 0 : 1;
}
