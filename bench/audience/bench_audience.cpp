// What audience figures cost: CPU per person seen in a person list (against copying the same list, the least
// any consumer of the lists does), the size of a year of a busy screen's figures on disk, and the time to
// answer a query over that year.
//
//   bench_audience [persons per list, default 5] [lists, default 200000] [year file: kept, and reused when there]
//
// The year: 10 people a minute (every hour of the day), 200 plays a day, written a minute at a time.
#include "../support/benchstats.h"
#include "modules/audience/audiencerecorder.h"
#include "modules/audience/audiencereport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

double cpuSeconds() { return double(std::clock()) / CLOCKS_PER_SEC; }

std::vector<PersonInfo> list(int persons, int step)
{
    std::vector<PersonInfo> out;
    for (int i = 0; i < persons; ++i) {
        PersonInfo p;
        // Every person stays 20 lists (10 s), then a new one takes the place.
        p.id = (step / 20) * persons + i + 1;
        p.gender = i % 2;
        p.age = i % 4;
        p.attentive = (step + i) % 3 != 0;
        out.push_back(p);
    }
    return out;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int persons = argc > 1 ? std::atoi(argv[1]) : 5;
    const int lists = argc > 2 ? std::atoi(argv[2]) : 200000;
    QTemporaryDir dir;

    // Per person event: the recorder's handling of a list, less the copy every queued receiver pays anyway.
    qint64 steady = 0;
    AudienceRecorder::Clock clock{[&steady] { return steady; }, [&steady] { return 1797235200000LL + steady; }};
    AudienceRecorder recorder(dir.filePath(QStringLiteral("events.sqlite")), clock, 3600000);
    recorder.open();
    std::vector<std::vector<PersonInfo>> input;
    for (int step = 0; step < 400; ++step)
        input.push_back(list(persons, step));
    double start = cpuSeconds();
    std::size_t copied = 0;
    for (int i = 0; i < lists; ++i) {
        std::vector<PersonInfo> copy = input[size_t(i % 400)];
        copied += copy.size();
    }
    const double copyS = cpuSeconds() - start;
    start = cpuSeconds();
    for (int i = 0; i < lists; ++i) {
        steady += 500;
        recorder.receivePersons(input[size_t(i % 400)], QSize(640, 480));
        if (i % 120 == 0)
            recorder.flush();
    }
    recorder.flush();
    const double recordS = cpuSeconds() - start;
    const double events = double(lists) * persons;
    std::printf("load %.2f\nper person event: %.2f us CPU (copying the list alone: %.3f us) over %.0f events%s\n",
                BenchStats::loadAverage(), 1e6 * recordS / events, 1e6 * copyS / events, events, copied ? "" : " ");

    // A year of a busy screen, as the recorder writes it: a flush a minute with its hour and the plays it touched.
    const QString yearFile = argc > 3 ? QString::fromLocal8Bit(argv[3]) : dir.filePath(QStringLiteral("year.sqlite"));
    const bool reuse = QFileInfo::exists(yearFile);
    AudienceStore store(yearFile);
    store.open();
    const qint64 yearStartS = 1765584000; // 2025-12-13 00:00 UTC
    QElapsedTimer wall;
    wall.start();
    AudienceFigures minute;
    minute.passers = 10;
    minute.viewers = 4;
    minute.dwellMs = 10 * 7000;
    minute.attentionMs = 4 * 2500;
    minute.passersByGender = {5, 4, 1};
    minute.viewersByGender = {2, 2, 0};
    minute.passersByAge = {1, 2, 5, 1, 1};
    minute.viewersByAge = {0, 1, 3, 0, 0};
    minute.dwellBuckets = {4, 4, 1, 1, 0};
    minute.attentionBuckets = {3, 1, 0, 0, 0};
    qint64 playRows = 0;
    for (int day = 0; day < (reuse ? 0 : 365); ++day) {
        std::vector<AudienceStore::PlayRow> plays(200);
        for (int minuteOfDay = 0; minuteOfDay < 1440; ++minuteOfDay) {
            const qint64 nowS = yearStartS + qint64(day) * 86400 + minuteOfDay * 60;
            std::vector<AudienceStore::PlayRow *> touched;
            // 200 plays a day: one begins every 7.2 minutes and lasts 30 s.
            const int playIndex = minuteOfDay * 200 / 1440;
            AudienceStore::PlayRow &play = plays[size_t(playIndex)];
            if (play.name.isEmpty()) {
                play.name = QStringLiteral("item %1").arg(playIndex % 40);
                play.startedMs = nowS * 1000;
                play.endedMs = play.startedMs + 30000;
                play.library = QStringLiteral("1.10.0");
                play.figures = minute;
                ++playRows;
            } else {
                play.figures = AudienceFigures();
            }
            touched.push_back(&play);
            store.write({{nowS / 3600 * 3600, QStringLiteral("1.10.0"), QStringLiteral("abc123"), minute}}, touched);
        }
    }
    const double writeS = wall.elapsed() / 1000.0;
    const qint64 bytes = QFileInfo(yearFile).size() + QFileInfo(yearFile + QStringLiteral("-wal")).size();
    if (!reuse)
        std::printf("a year: 8760 hour rows, %lld play rows, written a minute at a time in %.1f s: %.1f MB on disk\n",
                    playRows, writeS, double(bytes) / 1e6);

    wall.restart();
    const auto hourRows = store.hours(yearStartS, yearStartS + 365 * 86400);
    std::printf("reading the %d hour rows alone: %.1f ms\n", int(hourRows.size()), wall.nsecsElapsed() / 1e6);
    for (const char *by : {"hour", "day", "item"}) {
        AudienceReport::Query query;
        QString error;
        const QDateTime to = QDateTime::fromSecsSinceEpoch(yearStartS + 365 * 86400);
        AudienceReport::parse(QDateTime::fromSecsSinceEpoch(yearStartS).toString(Qt::ISODate).toUtf8(),
                              to.toString(Qt::ISODate).toUtf8(), by, "json", to, &query, &error);
        QList<double> times;
        QByteArray body;
        for (int round = 0; round < 5; ++round) {
            wall.restart();
            body = AudienceReport::render(store, query, to);
            times << wall.nsecsElapsed() / 1e6;
        }
        std::sort(times.begin(), times.end());
        std::printf("query a year by %s: median %.1f ms (of 5), answer %.1f MB\n", by, times.at(2),
                    double(body.size()) / 1e6);
    }
    return 0;
}
