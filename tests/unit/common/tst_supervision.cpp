/*
 * Tests for SupervisionPinger. Most tests build a pinger from `fast()` settings, with a Recorder
 * capturing every state string it sends. They then call `Supervision::checkIn` for some or all
 * parts and count the recorded "READY=1", "WATCHDOG=1" and "STOPPING=1" entries. Check-ins go
 * through static calls, so `init()` resets that shared state before every test function and data
 * row. The last test checks only the settings that `forWatchdog` derives from a watchdog time.
 */
#include "common/supervision.h"

#include <QtTest>

#include <QStringList>

// The pinger tells the service manager "ready" once every part has checked in, and "alive" only while
// each keeps checking in; one part that stops stops the pings, and they resume when it comes back.
class TestSupervision : public QObject
{
    Q_OBJECT

private slots:
    // Without this reset, parts checked in by an earlier test would already count as working, and
    // the "not ready yet" check would fail.
    void init() { Supervision::reset(); }
    void readyOnceEveryPartWorks();
    void oneStuckPartStopsThePings_data();
    void oneStuckPartStopsThePings();
    void withoutWatchdogOnlyReady();
    void allowancesFollowTheWatchdog();

private:
    // Collects, in order, every state the pinger reports, so tests can count or compare them.
    struct Recorder
    {
        QStringList states;
        // The lambda captures this, so the Recorder must outlive the pinger. Each test declares it
        // before the pinger, so it is destroyed after it. Returning true reports every
        // notification as delivered.
        std::function<bool(const char *)> notify()
        {
            return [this](const char *state) {
                states << QString::fromLatin1(state);
                return true;
            };
        }
        int count(const char *state) const { return int(states.count(QString::fromLatin1(state))); }
    };

    // Pings every 20 ms and gives each part 150 ms, so a stuck part is noticed well inside the
    // tests' few-hundred-millisecond waits. A watchdogMs of 0 is used to test the no-watchdog
    // case.
    static SupervisionPinger::Settings fast(Recorder &recorder, qint64 watchdogMs = 1000)
    {
        SupervisionPinger::Settings settings;
        settings.watchdogMs = watchdogMs;
        settings.pingIntervalMs = 20;
        settings.allowanceMs = {150, 150, 150};
        settings.notify = recorder.notify();
        return settings;
    }
    // Relies on the Part values running from 0 to PartCount - 1.
    static void checkInAll()
    {
        for (int i = 0; i < Supervision::PartCount; ++i)
            Supervision::checkIn(static_cast<Supervision::Part>(i));
    }
};

void TestSupervision::readyOnceEveryPartWorks()
{
    Recorder recorder;
    SupervisionPinger pinger(fast(recorder));
    Supervision::checkIn(Supervision::Part::ClientLoop);
    Supervision::checkIn(Supervision::Part::AnalyticsThread);
    // UserInterface has not checked in yet, so no READY may be sent during this wait.
    QTest::qWait(100);
    QCOMPARE(recorder.count("READY=1"), 0);

    Supervision::checkIn(Supervision::Part::UserInterface);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count("READY=1"), 1, 1000);
    // A second round of check-ins must not send READY again: the count below stays at 1.
    checkInAll();
    QTest::qWait(60);
    QCOMPARE(recorder.count("READY=1"), 1);
    QVERIFY(recorder.count("WATCHDOG=1") > 0);
    // The STOPPING state is compared straight after the call, so stopping() must report it before
    // returning.
    pinger.stopping();
    QCOMPARE(recorder.states.last(), QStringLiteral("STOPPING=1"));
}

void TestSupervision::oneStuckPartStopsThePings_data()
{
    QTest::addColumn<int>("stuck");
    QTest::newRow("client loop") << int(Supervision::Part::ClientLoop);
    QTest::newRow("analytics thread") << int(Supervision::Part::AnalyticsThread);
    QTest::newRow("user interface link") << int(Supervision::Part::UserInterface);
}

void TestSupervision::oneStuckPartStopsThePings()
{
    QFETCH(int, stuck);
    Recorder recorder;
    SupervisionPinger pinger(fast(recorder));
    QTimer others;
    // Keeps every other part alive every 10 ms, far inside its 150 ms allowance, so only the row's
    // `stuck` part can hold the pings back.
    QObject::connect(&others, &QTimer::timeout, &others, [&stuck] {
        for (int i = 0; i < Supervision::PartCount; ++i) {
            if (i != stuck)
                Supervision::checkIn(static_cast<Supervision::Part>(i));
        }
    });
    others.start(10);
    checkInAll();
    // The stuck part checked in once through checkInAll, so pings flow at first.
    QTRY_VERIFY_WITH_TIMEOUT(recorder.count("WATCHDOG=1") >= 3, 1000);

    // Past its allowance the stuck part holds every ping back, for as long as it stays stuck.
    QTest::qWait(200);
    const int pingsWhenStuck = recorder.count("WATCHDOG=1");
    QTest::qWait(300);
    QCOMPARE(recorder.count("WATCHDOG=1"), pingsWhenStuck);

    // One check-in of the stuck part is enough for pings to resume.
    Supervision::checkIn(static_cast<Supervision::Part>(stuck));
    QTRY_VERIFY_WITH_TIMEOUT(recorder.count("WATCHDOG=1") > pingsWhenStuck, 1000);
}

void TestSupervision::withoutWatchdogOnlyReady()
{
    Recorder recorder;
    // With watchdogMs 0, the recorded list must hold READY alone: no WATCHDOG pings and nothing
    // else.
    SupervisionPinger pinger(fast(recorder, 0));
    checkInAll();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.count("READY=1"), 1, 1000);
    QTest::qWait(100);
    QCOMPARE(recorder.states, QStringList{QStringLiteral("READY=1")});
}

void TestSupervision::allowancesFollowTheWatchdog()
{
    // A third of the watchdog time, yet never so short that a part checking in at its own pace looks stuck.
    const SupervisionPinger::Settings product = SupervisionPinger::forWatchdog(30000);
    // For a 30000 ms watchdog the ping interval is 5000 ms, and each allowance is at least 10000
    // ms. Each allowance is also at least twice that part's own check-in period. Allowance plus
    // one ping interval must stay below the watchdog time.
    QCOMPARE(product.pingIntervalMs, 5000);
    for (int i = 0; i < Supervision::PartCount; ++i) {
        QVERIFY(product.allowanceMs[size_t(i)] >= 10000);
        QVERIFY(product.allowanceMs[size_t(i)] >= 2 * Supervision::CheckInPeriodMs[size_t(i)]);
        QVERIFY(product.allowanceMs[size_t(i)] + product.pingIntervalMs < 30000);
    }
    const SupervisionPinger::Settings shortWatchdog = SupervisionPinger::forWatchdog(3000);
    // A third of 3000 ms would be 1000 ms. The analytics thread is expected to get 2500 ms, above
    // the third, as the floor in the comment above allows.
    QCOMPARE(shortWatchdog.allowanceMs[size_t(Supervision::Part::AnalyticsThread)], 2500);
}

QTEST_GUILESS_MAIN(TestSupervision)
#include "tst_supervision.moc"
