#include "modules/analyticsworker/camerawatch.h"

#include <QtTest>

// The camera's health from successive samples: stalled, unchanged, gone, and the measured frame rate.
class TestCameraWatch : public QObject
{
    Q_OBJECT

private slots:
    void samplesGiveHealth_data();
    void samplesGiveHealth();
    void pictureOnlyWhenFramesMoved();
};

namespace {
// A sample as ms, present, frames (-1 unknown), picture digest (-1 none taken).
struct Step
{
    qint64 ms;
    bool present;
    qint64 frames;
    qint64 picture;
};
using Steps = QVector<Step>;
using State = CameraHealth::State;

// 25 frames a second from `fromMs` to `toMs` in samples `everyMs` apart, the picture changing with each.
Steps running(qint64 fromMs, qint64 toMs, qint64 everyMs = 1000, bool samePicture = false)
{
    Steps steps;
    for (qint64 ms = fromMs; ms <= toMs; ms += everyMs)
        steps.append({ms, true, ms / 40, samePicture ? 7 : ms});
    return steps;
}

CameraWatchSettings settings()
{
    CameraWatchSettings s;
    s.noFramesMs = 3000;
    s.unchangedMs = 10000;
    s.rateWindowMs = 3000;
    return s;
}
} // namespace

Q_DECLARE_METATYPE(Steps)
Q_DECLARE_METATYPE(CameraHealth::State)

void TestCameraWatch::samplesGiveHealth_data()
{
    QTest::addColumn<Steps>("steps");
    QTest::addColumn<State>("state");
    QTest::addColumn<double>("fps");

    QTest::newRow("running") << running(0, 5000) << State::Ok << 25.0;
    QTest::newRow("running, sampled fast") << running(0, 5000, 200) << State::Ok << 25.0;
    // The count stands still from 4 s on: not yet stalled at 6.9 s (the rate falls as the window moves on),
    // stalled at 7 s, with nothing counted in the window.
    QTest::newRow("stalls short of the time")
        << (running(0, 4000) + Steps{{5000, true, 100, 5}, {6900, true, 100, 5}}) << State::Ok << 25000.0 / 3900;
    QTest::newRow("stalled") << (running(0, 4000) + Steps{{5000, true, 100, 5}, {7000, true, 100, 5}})
                             << State::NoFrames << 0.0;
    QTest::newRow("same picture, not yet unchanged") << running(0, 9000, 1000, true) << State::Ok << 25.0;
    QTest::newRow("unchanged") << running(0, 10000, 1000, true) << State::Unchanged << 25.0;
    QTest::newRow("changes again after unchanged")
        << (running(0, 11000, 1000, true) + Steps{{12000, true, 300, 99}}) << State::Ok << 25.0;
    QTest::newRow("gone") << (running(0, 3000) + Steps{{4000, false, -1, -1}}) << State::Absent << 0.0;
    // Back after a long absence: it gets the full time before it counts as stalled or unchanged.
    QTest::newRow("back") << Steps{{0, true, 10, 1}, {1000, false, -1, -1}, {20000, true, 10, 1}, {22000, true, 10, 1}}
                          << State::Ok << 0.0;
    // A library without a frame count: no rate, no stall, but a picture that stays the same still counts.
    QTest::newRow("no count, moving") << Steps{{0, true, -1, 1}, {5000, true, -1, 2}, {12000, true, -1, 3}} << State::Ok
                                      << -1.0;
    QTest::newRow("no count, unchanged") << Steps{{0, true, -1, 1}, {5000, true, -1, 1}, {10000, true, -1, 1}}
                                         << State::Unchanged << -1.0;
    // A new instance counts from zero: its rate is measured afresh, not as a huge negative one.
    QTest::newRow("count starts again") << (running(0, 5000) + Steps{{6000, true, 0, 1}, {7000, true, 25, 2}})
                                        << State::Ok << 25.0;
}

void TestCameraWatch::samplesGiveHealth()
{
    QFETCH(Steps, steps);
    QFETCH(State, state);
    QFETCH(double, fps);
    CameraWatch watch(settings());
    CameraHealth health;
    for (const Step &step : steps)
        health = watch.update({step.ms, step.present, step.frames, step.picture >= 0, quint64(step.picture)});
    QCOMPARE(CameraHealth::stateName(health.state), CameraHealth::stateName(state));
    QVERIFY2(qAbs(health.fps - fps) < 0.01, qPrintable(QString::number(health.fps)));
}

void TestCameraWatch::pictureOnlyWhenFramesMoved()
{
    CameraWatch watch(settings());
    QVERIFY(watch.wantsPicture(10));
    watch.update({0, true, 10, true, 1});
    QVERIFY(!watch.wantsPicture(10));
    QVERIFY(watch.wantsPicture(11));
    // Without a count every sample needs a look at the picture.
    QVERIFY(watch.wantsPicture(-1));
    // An unchanged count keeps the picture's age: unchanged after the time, with no new digest.
    watch.update({10000, true, 10, false, 0});
    QCOMPARE(watch.update({10000, true, 11, true, 1}).state, State::Unchanged);
}

QTEST_GUILESS_MAIN(TestCameraWatch)
#include "tst_camerawatch.moc"
