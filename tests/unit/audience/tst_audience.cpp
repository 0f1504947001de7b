// Audience figures over time: tracks from person lists, per hour and per item played, kept in SQLite and
// answered as JSON and CSV; a scripted scene with known times gives known figures.
#include "modules/audience/audiencerecorder.h"
#include "modules/audience/audiencereport.h"
#include "modules/httpserver/httpserver.h"
#include "modules/metrics/metrics.h"

#include "headlessbrowser.h"
#include "httptestclient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <ctime>
#include <limits>

namespace {

// 2026-12-14 08:00:00 UTC, 09:00 in the test's time zone.
constexpr qint64 BaseWallMs = 1797235200000LL;

// Builds one detection for the scene. Gender and age use the small codes the scene passes, with -1
// while the person is not yet classified, as in B's first list and C's glimpse.
PersonInfo person(int id, int gender, int age, bool attentive)
{
    PersonInfo p;
    p.id = id;
    p.gender = gender;
    p.age = age;
    p.attentive = attentive;
    return p;
}

// Clocks the test moves by hand: the steady one for spans, the wall one for hours and plays.
struct FakeClock
{
    // Only the test writes this field. The lambdas from clock() read it at call time, so setting
    // it before a receivePersons call sets "now" for that call.
    qint64 steady = 0;
    // Added to steady to give the wall time, so steady 0 is BaseWallMs. Raising this field alone
    // jumps the wall clock without changing any span, as the jump test does.
    qint64 wallOffset = BaseWallMs;
    // The lambdas capture this, so the FakeClock must outlive any recorder that uses them. Each
    // test declares its clock before its recorder.
    AudienceRecorder::Clock clock()
    {
        return {[this] { return steady; }, [this] { return steady + wallOffset; }};
    }
};

// One sample of the metrics page, 0 when it is not there.
double metric(const QByteArray &sample)
{
    // Renders the whole metrics page, which is shared by every test in the run. The counters keep
    // growing across tests, so callers compare against a reading taken earlier.
    for (const QByteArray &line : Metrics::render().split('\n')) {
        // Matching the name followed by a space keeps a sample from matching a longer one that
        // starts with the same text. The value is whatever follows that space.
        if (line.startsWith(sample + ' '))
            return line.mid(sample.size() + 1).toDouble();
    }
    return 0;
}

// Returns the first row whose key holds the value as a string, or an empty object. The lookups on
// an empty object read as 0 or empty, so the comparisons that follow fail.
QJsonObject rowWhere(const QJsonArray &rows, const QString &key, const QString &value)
{
    for (const QJsonValue &row : rows) {
        if (row.toObject().value(key).toString() == value)
            return row.toObject();
    }
    return {};
}

} // namespace

class TestAudience : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void thresholds_data();
    void thresholds();
    void scriptedSceneGivesKnownFigures();
    void wallClockJumpsNeitherCountTwiceNorDrop_data();
    void wallClockJumpsNeitherCountTwiceNorDrop();
    void oldRowsArePruned();
    void badParametersAreRefused_data();
    void badParametersAreRefused();
    void csvQuotesNames();
    void killedWriterLosesAtMostTheOpenMinute();
    void reportPageShowsTheFigures();

private:
    // Plays the scene: person lists every 500 ms from `fromMs` up to and including `toMs`.
    static void play(AudienceRecorder &recorder, FakeClock &clock, qint64 fromMs, qint64 toMs,
                     const std::function<std::vector<PersonInfo>(qint64)> &persons)
    {
        // Both ends are included: fromMs 0 and toMs 1000 give lists at 0, 500 and 1000.
        for (qint64 t = fromMs; t <= toMs; t += 500) {
            // Set before each list, so the recorder takes t as now, and the wall time moves with
            // it.
            clock.steady = t;
            recorder.receivePersons(persons(t), QSize(640, 480));
        }
    }
    static QJsonObject query(AudienceRecorder &recorder, const QByteArray &by, const QByteArray &format = "json",
                             QByteArray *raw = nullptr)
    {
        // Parses the same fixed day range every time, with the grouping and format asked for. On a
        // parse error it returns an object holding only the error, so the caller's checks fail on
        // it.
        AudienceReport::Query q;
        QString error;
        if (!AudienceReport::parse("2026-12-14", "2026-12-15", by, format, QDateTime::currentDateTime(), &q, &error))
            return {{QStringLiteral("error"), error}};
        // Flushes first, so figures the recorder still holds reach the store before the report
        // reads it.
        recorder.flush();
        // The report's "now" is BaseWallMs rather than the real time, so the rendered figures do
        // not depend on when the test runs.
        const QByteArray body = AudienceReport::render(recorder.store(), q, QDateTime::fromMSecsSinceEpoch(BaseWallMs));
        // Callers of the CSV format read the body here, because fromJson of CSV gives an empty
        // object.
        if (raw)
            *raw = body;
        return QJsonDocument::fromJson(body).object();
    }
    static void scriptedScene(AudienceRecorder &recorder, FakeClock &clock);

    // Shared by all test functions. Each function uses its own database file in it, and the rows
    // of badParametersAreRefused share api.sqlite.
    QTemporaryDir m_dir;
};

void TestAudience::initTestCase()
{
    // A zone one hour east of UTC with no daylight saving, so the expected times are fixed.
    qputenv("TZ", "CET-1");
    // tzset makes the C runtime reread TZ, since it was changed while the process runs.
    tzset();
    QVERIFY(m_dir.isValid());
}

void TestAudience::thresholds_data()
{
    QTest::addColumn<int>("lists");       // person lists 500 ms apart that show the person
    QTest::addColumn<int>("attentiveIn"); // of those, how many show them facing the screen
    QTest::addColumn<bool>("passer");
    QTest::addColumn<bool>("viewer");
    QTest::newRow("one glimpse is nobody") << 1 << 1 << false << false;
    QTest::newRow("0.5 s in view passes") << 2 << 0 << true << false;
    QTest::newRow("0.5 s of attention is no viewer") << 4 << 2 << true << false;
    // Attentive lists at 0, 500 and 1000 ms span 1 s of attention. The row above has only 0 and
    // 500, which is 0.5 s.
    QTest::newRow("1 s of attention is a viewer") << 4 << 3 << true << true;
}

void TestAudience::thresholds()
{
    QFETCH(int, lists);
    QFETCH(int, attentiveIn);
    QFETCH(bool, passer);
    QFETCH(bool, viewer);
    // Uses the tally directly, with no recorder, clock or store.
    AudienceTally tally;
    std::vector<AudienceTally::Track> closed;
    for (int i = 0; i < lists; ++i)
        tally.addSample(i * 500, {person(7, 1, 2, i < attentiveIn)});
    // An empty list more than LeaveAfterMs after the last sighting closes the track. With 4 lists
    // the last sighting is at 1500 and the close comes at 2000 + LeaveAfterMs + 1.
    closed = tally.addSample(lists * 500 + AudienceTally::LeaveAfterMs + 1, {});
    QCOMPARE(int(closed.size()), 1);
    // reduce turns the closed track's samples into the figures that passer() and viewer() test.
    const ClosedTrack track = AudienceTally::reduce(closed.front());
    QCOMPARE(track.passer(), passer);
    QCOMPARE(track.viewer(), viewer);
}

void TestAudience::scriptedScene(AudienceRecorder &recorder, FakeClock &clock)
{
    // A: male adult, 0-6 s, facing the screen 1-3 s. B: gender unknown at first, then a young woman, 2-2.5 s.
    // C: a glimpse at 3 s. "news" plays from 0 until everything stops at 10 s, "promo" from 1.5 to 4 s.
    recorder.startMedia(QStringLiteral("news"), AudienceRecorder::EndlessDuration);
    // A appears at 0 with gender and age still -1 and faces the screen from 1000 ms. Later lists
    // reuse id 1, so this is the same track, classified later.
    play(recorder, clock, 0, 1000, [](qint64 t) { return std::vector<PersonInfo>{person(1, -1, -1, t >= 1000)}; });
    // Set before startMedia so promo starts at 1500 ms, which is 09:00:01.500 by the wall clock,
    // as the play check expects.
    clock.steady = 1500;
    recorder.startMedia(QStringLiteral("promo"), AudienceRecorder::EndlessDuration);
    const auto scene = [](qint64 t) {
        std::vector<PersonInfo> persons;
        // A stays until 6000 ms and faces the screen up to 3000 ms. Attention therefore runs from
        // 1000 to 3000: 2 s out of 6 s in view.
        if (t <= 6000)
            persons.push_back(person(1, 1, 2, t <= 3000));
        // B is seen only at 2000 and 2500: 0.5 s in view and never attentive, so a passer but no
        // viewer.
        if (t >= 2000 && t <= 2500)
            persons.push_back(person(2, t == 2000 ? -1 : 0, 1, false));
        // A single list counts as nobody (see thresholds), so C adds to no figure.
        if (t == 3000)
            persons.push_back(person(3, -1, -1, true));
        return persons;
    };
    play(recorder, clock, 1500, 4000, scene);
    // Promo stops at 4000 ms, the time of the last list, so its window is 1500 to 4000, which is
    // 2.5 s.
    recorder.stopMedia(QStringLiteral("promo"));
    play(recorder, clock, 4500, 10000, scene);
    // Runs at 10000 ms, the last list's time, so news plays from 0 to 10000: 10 s.
    recorder.stopMedia(QString());
    // D: a senior woman from 09:59:50 to 10:00:05, looking all the while: she counts in the hour she leaves in.
    play(recorder, clock, 3590000, 3607000, [](qint64 t) {
        // She is in view from 3590000 through 3605000 ms, 15 s. The empty lists up to 3607000 let
        // her track close.
        return t <= 3605000 ? std::vector<PersonInfo>{person(4, 0, 3, true)} : std::vector<PersonInfo>{};
    });
}

void TestAudience::scriptedSceneGivesKnownFigures()
{
    FakeClock clock;
    AudienceRecorder recorder(m_dir.filePath(QStringLiteral("scene.sqlite")), clock.clock());
    QVERIFY(recorder.open());
    // Both strings come back in every report row, as library and models.
    recorder.setVersions(QStringLiteral("1.10.0"), QStringLiteral("abc123"));
    // The labels are D's and B's classes, and each of those people adds exactly one count.
    const QByteArray seniorViewers = "kestrelon_audience_viewers_total{gender=\"female\",age=\"senior\"}";
    const QByteArray youngPassers = "kestrelon_audience_passers_total{gender=\"female\",age=\"young\"}";
    // Read before the scene, because the counters are shared by the whole run.
    const double seniorViewersBefore = metric(seniorViewers), youngPassersBefore = metric(youngPassers);
    scriptedScene(recorder, clock);
    // Every track is closed once the scene ends, D's included.
    QCOMPARE(recorder.openTracks(), 0);
    QCOMPARE(metric(seniorViewers), seniorViewersBefore + 1);
    QCOMPARE(metric(youngPassers), youngPassersBefore + 1);

    const QJsonObject hours = query(recorder, "hour");
    QCOMPARE(hours.value(QStringLiteral("by")).toString(), QStringLiteral("hour"));
    const QJsonArray rows = hours.value(QStringLiteral("rows")).toArray();
    // Only hours with people appear: A and B leave in the 09:00 hour, D in the 10:00 hour.
    QCOMPARE(rows.size(), 2);
    const QJsonObject nine = rows.at(0).toObject(), ten = rows.at(1).toObject();
    QCOMPARE(nine.value(QStringLiteral("start")).toString(), QStringLiteral("2026-12-14T09:00:00+01:00"));
    QCOMPARE(nine.value(QStringLiteral("end")).toString(), QStringLiteral("2026-12-14T10:00:00+01:00"));
    // A and B together: 6 + 0.5 = 6.5 s in view, with a mean of 6.5 / 2 = 3.25. Attention is A's 2
    // s, and its mean 2 / 2 = 1 divides by both passers. A is a male adult, and B counts as young
    // and female because her later lists replace the unknown gender. A's 6 s falls in the 5-15 s
    // band and B's 0.5 s in the 0-5 s band.
    const QList<QPair<const char *, double>> nineExpected{{"passers", 2},
                                                          {"viewers", 1},
                                                          {"dwell_s", 6.5},
                                                          {"attention_s", 2},
                                                          {"passers_male", 1},
                                                          {"passers_female", 1},
                                                          {"passers_gender_unknown", 0},
                                                          {"viewers_male", 1},
                                                          {"viewers_female", 0},
                                                          {"passers_adult", 1},
                                                          {"passers_young", 1},
                                                          {"viewers_adult", 1},
                                                          {"dwell_0_5s", 1},
                                                          {"dwell_5_15s", 1},
                                                          {"attention_0_5s", 1},
                                                          {"attention_5_15s", 0},
                                                          {"dwell_mean_s", 3.25},
                                                          {"attention_mean_s", 1}};
    // Uses exact equality with a message naming the key and the value found. Every expected value
    // is a whole number, a half or a quarter.
    for (const auto &[key, value] : nineExpected)
        QVERIFY2(nine.value(QLatin1String(key)).toDouble() == value,
                 qPrintable(
                     QStringLiteral("%1: %2").arg(QLatin1String(key)).arg(nine.value(QLatin1String(key)).toDouble())));
    QCOMPARE(nine.value(QStringLiteral("library")).toString(), QStringLiteral("1.10.0"));
    QCOMPARE(nine.value(QStringLiteral("models")).toString(), QStringLiteral("abc123"));
    QCOMPARE(ten.value(QStringLiteral("start")).toString(), QStringLiteral("2026-12-14T10:00:00+01:00"));
    // D alone: 15 s in view and 15 s of attention, from 3590000 to 3605000 ms. 15 s lands in the
    // 15-30 s band, so a band includes its lower bound.
    for (const auto &[key, value] : QList<QPair<const char *, double>>{{"passers", 1},
                                                                       {"viewers", 1},
                                                                       {"dwell_s", 15},
                                                                       {"attention_s", 15},
                                                                       {"viewers_female", 1},
                                                                       {"viewers_senior", 1},
                                                                       {"dwell_15_30s", 1},
                                                                       {"attention_15_30s", 1}})
        QCOMPARE(ten.value(QLatin1String(key)).toDouble(), value);

    // One day row holds all three passers, A, B and D, starting at local midnight.
    const QJsonArray days = query(recorder, "day").value(QStringLiteral("rows")).toArray();
    QCOMPARE(days.size(), 1);
    QCOMPARE(days.at(0).toObject().value(QStringLiteral("passers")).toDouble(), 3.0);
    QCOMPARE(days.at(0).toObject().value(QStringLiteral("start")).toString(),
             QStringLiteral("2026-12-14T00:00:00+01:00"));

    // Each item gets the people in view during its own window.
    const QJsonArray items = query(recorder, "item").value(QStringLiteral("rows")).toArray();
    QCOMPARE(items.size(), 2);
    const QJsonObject news = rowWhere(items, QStringLiteral("name"), QStringLiteral("news"));
    const QJsonObject promo = rowWhere(items, QStringLiteral("name"), QStringLiteral("promo"));
    // Promo's window is 1500 to 4000. A is in view for 2.5 s of it and B for 0.5 s, so dwell is 3.
    // A faces the screen from 1500 to 3000, so attention is 1.5. News covers the whole morning
    // scene, so it matches the 09:00 hour.
    for (const auto &[row, expected] :
         QList<QPair<QJsonObject, QList<double>>>{{news, {1, 10, 2, 1, 6.5, 2}}, {promo, {1, 2.5, 2, 1, 3, 1.5}}}) {
        int i = 0;
        // Read in the same order as each expected list.
        for (const char *key : {"plays", "played_s", "passers", "viewers", "dwell_s", "attention_s"})
            QVERIFY2(row.value(QLatin1String(key)).toDouble() == expected.at(i++),
                     qPrintable(row.value(QStringLiteral("name")).toString() + QLatin1Char(' ') + QLatin1String(key)));
    }

    // Proof of play, and the same figures as CSV with a header line.
    const QJsonArray plays = query(recorder, "play").value(QStringLiteral("rows")).toArray();
    // One row per play, and the second one is promo, which started after news.
    QCOMPARE(plays.size(), 2);
    QCOMPARE(plays.at(1).toObject().value(QStringLiteral("start")).toString(),
             QStringLiteral("2026-12-14T09:00:01.500+01:00"));
    QCOMPARE(plays.at(1).toObject().value(QStringLiteral("end")).toString(),
             QStringLiteral("2026-12-14T09:00:04.000+01:00"));
    QByteArray csv;
    query(recorder, "item", "csv", &csv);
    const QList<QByteArray> lines = csv.split('\n');
    // The header is checked only by its start and end. Each line ends in \r because the lines end
    // in CR LF and split removes only the \n.
    QVERIFY(lines.at(0).startsWith("name,plays,played_s,passers,viewers,dwell_s,attention_s,passers_female,"));
    QVERIFY(lines.at(0).endsWith("dwell_mean_s,attention_mean_s,library,models\r"));
    // News: 1 play, 10 s played, 2 passers, 1 viewer, 6.5 s in view, 2 s of attention.
    QVERIFY2(lines.at(1).startsWith("news,1,10,2,1,6.5,2,1,1,0,"), lines.at(1).constData());
    QVERIFY(lines.at(1).endsWith(",1.10.0,abc123\r"));
    QCOMPARE(lines.size(), 4); // header, two items, and the empty rest after the last line break
}

void TestAudience::wallClockJumpsNeitherCountTwiceNorDrop_data()
{
    QTest::addColumn<qint64>("jumpMs");
    QTest::addColumn<QString>("hour");
    QTest::newRow("set back an hour") << qint64(-3600000) << QStringLiteral("2026-12-14T08:00:00+01:00");
    QTest::newRow("set forward an hour") << qint64(3600000) << QStringLiteral("2026-12-14T10:00:00+01:00");
}

void TestAudience::wallClockJumpsNeitherCountTwiceNorDrop()
{
    QFETCH(qint64, jumpMs);
    QFETCH(QString, hour);
    FakeClock clock;
    // The scene starts at 09:30, so the clock set back shows 08:30 and set forward shows 10:30.
    clock.wallOffset += 30 * 60000; // 09:30
    // The file name carries jumpMs, so the two data rows use separate databases.
    AudienceRecorder recorder(m_dir.filePath(QStringLiteral("jump%1.sqlite").arg(jumpMs)), clock.clock());
    QVERIFY(recorder.open());
    play(recorder, clock, 0, 4000, [](qint64) { return std::vector<PersonInfo>{person(1, 1, 2, true)}; });
    // Flushes before the jump while the track is still open, so anything written under the old
    // wall time is part of the result.
    QVERIFY(recorder.flush());
    // The wall clock is set while the person stands there; their time in view is what the steady clock says.
    clock.wallOffset += jumpMs;
    // The person stays until 6000 ms, and empty lists up to 8000 let the track close. By the
    // steady clock that is 0 to 6000, 6 s.
    play(recorder, clock, 4500, 8000, [](qint64 t) {
        return t <= 6000 ? std::vector<PersonInfo>{person(1, 1, 2, true)} : std::vector<PersonInfo>{};
    });
    const QJsonArray rows = query(recorder, "hour").value(QStringLiteral("rows")).toArray();
    QCOMPARE(rows.size(), 1);
    // The single row is the hour the jumped wall clock shows when the person leaves.
    QCOMPARE(rows.at(0).toObject().value(QStringLiteral("start")).toString(), hour);
    QCOMPARE(rows.at(0).toObject().value(QStringLiteral("passers")).toDouble(), 1.0);
    QCOMPARE(rows.at(0).toObject().value(QStringLiteral("dwell_s")).toDouble(), 6.0);
}

void TestAudience::oldRowsArePruned()
{
    // Uses the store directly, with no recorder.
    AudienceStore store(m_dir.filePath(QStringLiteral("prune.sqlite")));
    QVERIFY(store.open());
    AudienceFigures one;
    one.passers = 1;
    // Seconds in a day, since hour rows are keyed in seconds since the epoch.
    const qint64 day = 24 * 3600;
    std::vector<AudienceStore::PlayRow *> noPlays;
    // Two hour rows, 401 and 399 days before the base time, each with one passer. The empty braces
    // leave the other row fields at their defaults.
    QVERIFY(store.write({{BaseWallMs / 1000 - 401 * day, {}, {}, one}, {BaseWallMs / 1000 - 399 * day, {}, {}, one}},
                        noPlays));
    // Pruning as of the base time must drop the 401-day row and keep the 399-day one.
    QVERIFY(store.prune(BaseWallMs));
    // Reads every row from the epoch up to the base time.
    const auto rows = store.hours(0, BaseWallMs / 1000);
    QCOMPARE(int(rows.size()), 1);
    QCOMPARE(rows.front().hourUtcS, BaseWallMs / 1000 - 399 * day);
}

void TestAudience::badParametersAreRefused_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("defaults") << QByteArray() << 200 << QByteArray("\"rows\"");
    QTest::newRow("day range as csv") << QByteArray("from=2026-12-14&to=2026-12-15&format=csv") << 200
                                      << QByteArray("start,end,passers,");
    QTest::newRow("from not a time") << QByteArray("from=yesterday") << 400 << QByteArray("from must be an ISO 8601");
    QTest::newRow("to not a time") << QByteArray("to=2026-13-40") << 400 << QByteArray("to must be an ISO 8601");
    QTest::newRow("from after to") << QByteArray("from=2026-12-15&to=2026-12-14") << 400
                                   << QByteArray("from must come before to");
    QTest::newRow("unknown by") << QByteArray("by=week") << 400 << QByteArray("by must be hour, day, item or play");
    QTest::newRow("unknown format") << QByteArray("format=xml") << 400 << QByteArray("format must be json or csv");
}

void TestAudience::badParametersAreRefused()
{
    QFETCH(QByteArray, query);
    QFETCH(int, status);
    QFETCH(QByteArray, message);
    HttpServerInThread server;
    // The recorder works in the local API's thread, as the program runs it.
    auto recorder = QSharedPointer<AudienceRecorder>(new AudienceRecorder(m_dir.filePath(QStringLiteral("api.sqlite"))),
                                                     &QObject::deleteLater);
    // Moved before open, so open runs in the server's thread. A blocking queued call must target a
    // thread other than the caller's, or it would deadlock.
    recorder->moveToThread(server.server()->thread());
    bool opened = false;
    QMetaObject::invokeMethod(
        recorder.data(), [&] { opened = recorder->open(); }, Qt::BlockingQueuedConnection);
    QVERIFY(opened);
    // Publishes the recorder to the request handlers. It is cleared right after the reply so later
    // tests do not see it.
    AudienceRecorder::setInstance(recorder);
    const HttpReply reply = HttpTestClient::get(server.port(), "/getAudience?" + query);
    AudienceRecorder::setInstance({});
    QCOMPARE(reply.status(), status);
    QVERIFY2(reply.body.contains(message), reply.body.constData());
    // Refusals come back as plain text carrying the message checked above.
    if (status == 400)
        QCOMPARE(reply.header("Content-Type"), QByteArray("text/plain"));
}

void TestAudience::csvQuotesNames()
{
    QCOMPARE(AudienceReport::csvField(QStringLiteral("plain")), QByteArray("plain"));
    // A comma or a quote forces quotes around the field, and each inner quote is doubled.
    QCOMPARE(AudienceReport::csvField(QStringLiteral("summer, \"big\" sale")),
             QByteArray("\"summer, \"\"big\"\" sale\""));
    // A line break also forces quotes and stays inside the field.
    QCOMPARE(AudienceReport::csvField(QStringLiteral("two\nlines")), QByteArray("\"two\nlines\""));
}

void TestAudience::killedWriterLosesAtMostTheOpenMinute()
{
    // The writer counts one passer-by every 100 ms and writes every 300 ms (the product: every minute), then is
    // killed without a chance to write the rest.
    const QString path = m_dir.filePath(QStringLiteral("killed.sqlite"));
    QProcess writer;
    // The writer's output goes to the test's own output.
    writer.setProcessChannelMode(QProcess::ForwardedChannels);
    // AUDIENCE_WRITER names the writer binary. Its arguments are the database path and a write
    // interval of 300 ms.
    writer.start(qEnvironmentVariable("AUDIENCE_WRITER"), {path, QStringLiteral("300")});
    QVERIFY(writer.waitForStarted());
    // About 1.5 s at one passer every 100 ms.
    QTest::qWait(1500);
    // Kill ends the writer at once, with no chance to flush.
    writer.kill();
    QVERIFY(writer.waitForFinished());

    AudienceStore store(path);
    QVERIFY(store.open());
    qint64 kept = 0;
    // Sums the passers over all rows, from epoch 0 onward.
    for (const auto &row : store.hours(0, std::numeric_limits<int>::max()))
        kept += row.figures.passers;
    // About 15 counted; what the last 300 ms counted may be gone, nothing before it.
    QVERIFY2(kept >= 6, qPrintable(QString::number(kept)));
}

void TestAudience::reportPageShowsTheFigures()
{
    HttpServerInThread server;
    const HttpReply page = HttpTestClient::get(server.port(), "/report");
    QCOMPARE(page.status(), 200);
    // The page must load nothing from elsewhere: no source or link attributes, no URLs, no CSS
    // imports.
    for (const char *outside : {"src=", "href=", "http:", "https:", "@import", "url("})
        QVERIFY2(!page.body.contains(outside), outside);

    // A day of the scripted scene, then the page in a real browser.
    FakeClock clock;
    auto recorder = QSharedPointer<AudienceRecorder>(
        new AudienceRecorder(m_dir.filePath(QStringLiteral("report.sqlite")), clock.clock()), &QObject::deleteLater);
    recorder->moveToThread(server.server()->thread());
    // The scene is played on the server's thread while the test thread waits, so the clock and the
    // recorder are never used from both threads at once.
    QMetaObject::invokeMethod(
        recorder.data(),
        [&] {
            recorder->open();
            scriptedScene(*recorder, clock);
            recorder->flush();
        },
        Qt::BlockingQueuedConnection);
    // Published only after the scene is written, so the page reads the finished figures.
    AudienceRecorder::setInstance(recorder);

    HeadlessBrowser browser;
    QVERIFY2(
        browser.open(QUrl(QStringLiteral("http://127.0.0.1:%1/report?day=2026-12-14").arg(server.port())), 1000, 900),
        qPrintable(browser.error()));
    // Evaluates a script expression in the page and returns its value as a string.
    const auto shown = [&browser](const QString &expression) {
        return browser.evaluate(expression).value(QStringLiteral("value")).toVariant().toString();
    };
    // Polled for up to 15 s, since the figure may not be on the page yet when open returns. The 3
    // passers are A, B and D.
    QTRY_COMPARE_WITH_TIMEOUT(shown(QStringLiteral("document.getElementById('passers').textContent")),
                              QStringLiteral("3"), 15000);
    // A and D are the viewers.
    QCOMPARE(shown(QStringLiteral("document.getElementById('viewers').textContent")), QStringLiteral("2"));
    // Counts hour bars with a non-zero height: the 09:00 and 10:00 hours.
    QCOMPARE(shown(QStringLiteral("document.querySelectorAll('#hours rect.passers[height]:not([height=\"0\"])')"
                                  ".length")),
             QStringLiteral("2"));
    QCOMPARE(shown(QStringLiteral("document.getElementById('items').rows.length")), QStringLiteral("3"));
    // An empty error element means the page reported no error.
    QCOMPARE(shown(QStringLiteral("document.getElementById('error').textContent")), QString());
    // Setting AUDIENCE_REPORT_SCREENSHOT keeps a picture of the page at that path.
    const QString shot = qEnvironmentVariable("AUDIENCE_REPORT_SCREENSHOT");
    if (!shot.isEmpty()) {
        QFile file(shot);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(browser.screenshot()) > 0);
    }
    // Cleared so later tests see no recorder.
    AudienceRecorder::setInstance({});
}

QTEST_GUILESS_MAIN(TestAudience)
#include "tst_audience.moc"
