/*
 * Unit tests for the KestrelonSM state machine, driven through a RecordingSMClient. Each test
 * builds a Machine fixture, waits for the machine to start, then emits client signals by name. It
 * checks two things: the action names the machine called on the client, read with takeCalls, and
 * the status lists the machine published through stateChanged. Tests call takeCalls after reaching
 * a starting point so that later checks see only the calls caused by the signals under test.
 * Data-driven cases feed roads of signal names and their expected calls, codes or active state
 * names into a shared test body.
 */
#include "core/kestrelonsm.h"

#include "logcapture.h"
#include "recordingsmclient.h"

#include <QtTest>

using namespace KestrelonStatus;

namespace {

using Codes = QList<QPair<int, int>>; // (code, priority) of each status, in list order

// Reduces each Status to its (code, priority) pair, keeping list order, so whole lists can be
// compared with QCOMPARE while ignoring the text; an empty input gives empty Codes.
Codes codesOf(const QList<Status> &statuses)
{
    Codes codes;
    for (const Status &status : statuses)
        codes.append({status.code, status.priority});
    return codes;
}

// The machine with a recording client, started and past its first entry.
struct Machine
{
    // The connection is made before start() spins the event loop, so lists the machine publishes
    // while starting are also recorded; every later emission is appended in order.
    Machine()
    {
        QObject::connect(&sm, &KestrelonSM::stateChanged, &sm,
                         [this](const QList<Status> &statuses) { lists.append(statuses); });
    }

    // qWaitFor processes events until the predicate holds or its default timeout runs out,
    // returning false on timeout; callers wrap it in QVERIFY so a machine that never loads the
    // transport fails the test.
    bool start()
    {
        return QTest::qWaitFor([this] { return client.calls.contains(QStringLiteral("loadTransportLibrary")); });
    }

    // Emits the client's signals by name; unknownError gets a text.
    void emitSignals(const QStringList &names)
    {
        // Signals are emitted one at a time in list order, so a road such as toCameraOk replays
        // the whole sequence that leads to a state.
        for (const QString &name : names) {
            // invokeMethod takes the member name as a const char*, so the QString is converted and
            // kept alive for the call.
            const QByteArray signal = name.toLatin1();
            // unknownError is the only signal here that carries an argument, so it needs Q_ARG to
            // match its signature; the text itself is not checked by any test.
            if (name == QLatin1String("unknownError"))
                QMetaObject::invokeMethod(&client, signal.constData(), Q_ARG(QString, QStringLiteral("boom")));
            else
                QMetaObject::invokeMethod(&client, signal.constData());
        }
    }

    // Returns empty Codes when nothing has been published yet, so it can be compared safely at any
    // point.
    Codes last() const { return lists.isEmpty() ? Codes() : codesOf(lists.last()); }
    // Requires at least one published list, because last() is called on lists unconditionally;
    // every test calls it only after start() has succeeded.
    Status top() const { return StatusList(lists.last()).top(); }

    // Declared before sm so it is constructed first; sm receives its address at construction, and
    // sm is destroyed before it.
    RecordingSMClient client;
    KestrelonSM sm{&client};
    // Every list published by stateChanged, in emission order, so tests can count publications or
    // compare neighbouring lists.
    QList<QList<Status>> lists;
};

// The roads build on each other: toConnected has 3 signals, toAuthorized 5 and toCameraOk 7, each
// ending in the state its name gives.
const QStringList toConnected{"libraryLoaded", "configLoaded", "connected"};
const QStringList toAuthorized = toConnected + QStringList{"registered", "authorized"};
const QStringList toCameraOk = toAuthorized + QStringList{"unfrozen", "analyticsStarted"};

// The five statuses published in the camera ok state, in list order, with priorities 0, 1, 0, 3
// and 4.
const Codes cameraOkCodes{{UnknownError, 0}, {ConnectionOk, 1}, {SessionOk, 0}, {AnalyticsStarted, 3}, {CameraOk, 4}};

} // namespace

// Each private slot is one test; a slot ending in _data supplies the rows that the slot of the
// same name without the suffix runs against.
class TestKestrelonSM : public QObject
{
    Q_OBJECT

private slots:
    void startsLoadingTheTransport();
    void transportErrorIsFinal();
    void mainRoadOfANewDevice();
    void entryActionRunsBeforeTheStatusList();
    void forceReconnect();
    void reconnectionCycle();
    void disconnectKeepsTheSession();
    void verdicts_data();
    void verdicts();
    void unknownErrorOnlyDuringLogin_data();
    void unknownErrorOnlyDuringLogin();
    void analyticsConfigChangeRestartsAnalytics();
    void analyticsFailuresAndSwitches();
    void freezeStopsAnalytics();
    void libraryDownloadedEndsEveryAnalyticsState();
    void restartingApplicationLeavesOnlyRestarting_data();
    void restartingApplicationLeavesOnlyRestarting();
    void stateNames_data();
    void stateNames();
};

void TestKestrelonSM::startsLoadingTheTransport()
{
    // Right after start, the only call is loadTransportLibrary, and the list is NoConnection at
    // priority 5 followed by NotAuthorized at 0.
    Machine m;
    QVERIFY(m.start());
    QCOMPARE(m.client.takeCalls(), QStringList{"loadTransportLibrary"});
    QCOMPARE(m.last(), (Codes{{NoConnection, 5}, {NotAuthorized, 0}}));
}

void TestKestrelonSM::transportErrorIsFinal()
{
    Machine m;
    QVERIFY(m.start());
    m.client.takeCalls();
    // libraryUnloaded arriving before the transport library has loaded leads to the transport
    // error status at priority 6.
    m.emitSignals({"libraryUnloaded"});
    QCOMPARE(m.top().code, int(TransportLibraryError));
    QCOMPARE(m.top().text, QStringLiteral("Transport library error. Try to reinstall Kestrelon"));
    QCOMPARE(m.top().priority, 6);

    // Stores the publication count so that the check below can prove no further list was emitted.
    const int lists = m.lists.size();
    // A mix of signals that move the machine elsewhere, including another libraryUnloaded; none of
    // them is expected to produce a call or a list.
    m.emitSignals(toConnected + QStringList{"forceReconnect", "reconnectionTimeout", "libraryUnloaded", "registered"});
    QCOMPARE(m.lists.size(), lists);
    QVERIFY(m.client.calls.isEmpty());
    QCOMPARE(m.last(), (Codes{{TransportLibraryError, 6}, {NotAuthorized, 0}}));
}

void TestKestrelonSM::mainRoadOfANewDevice()
{
    Machine m;
    QVERIFY(m.start());
    m.client.takeCalls();

    // The two loading steps each trigger the next action: libraryLoaded asks for loadConfig and
    // configLoaded asks for connect.
    m.emitSignals({"libraryLoaded", "configLoaded"});
    QCOMPARE(m.client.takeCalls(), (QStringList{"loadConfig", "connect"}));
    QCOMPARE(m.last(), (Codes{{Connecting, 5}, {NotAuthorized, 0}}));

    m.emitSignals({"connected"});
    // Entering the connected state runs its entry action first, then asks the client to notify
    // registration.
    QCOMPARE(m.client.takeCalls(), (QStringList{"connectedEntered", "notifyRegistration"}));
    QCOMPARE(m.top().code, int(ConnectionOk));

    m.emitSignals({"unregistered"});
    // An unregistered device is asked to register rather than being sent straight to
    // authorization.
    QCOMPARE(m.client.takeCalls(), QStringList{"registrationRequest"});

    // Both regions move on with one signal.
    m.emitSignals({"authorized"});
    QCOMPARE(m.client.takeCalls(), QStringList{"notifyFreeze"});
    // After authorization, the session region reports SessionOk and the client region reports
    // ConnectionOk with UnknownError at priority 0 ahead of it.
    QCOMPARE(m.last(), (Codes{{UnknownError, 0}, {ConnectionOk, 1}, {SessionOk, 0}}));

    m.emitSignals({"unfrozen"});
    // Entering the unfrozen state runs its entry action, then starts the update check, and only
    // then starts analytics.
    QCOMPARE(m.client.takeCalls(), (QStringList{"unfrozenEntered", "startUpdateCheck", "startAnalytics"}));
    QCOMPARE(m.top().code, int(AnalyticsStarting));

    m.emitSignals({"analyticsStarted"});
    QCOMPARE(m.client.takeCalls(), QStringList{"cameraOkEntered"});
    QCOMPARE(m.last(), cameraOkCodes);
    QCOMPARE(m.top().code, int(CameraOk));

    // Leaving camera ok runs its exit action only, and the camera problem status outranks the
    // others at priority 6.
    m.emitSignals({"cameraProblem"});
    QCOMPARE(m.client.takeCalls(), QStringList{"cameraOkExited"});
    QCOMPARE(m.top().code, int(CameraProblem));
    QCOMPARE(m.top().priority, 6);
    // Returning to camera ok restores the exact same list as the first arrival.
    m.emitSignals({"cameraOk"});
    QCOMPARE(m.client.takeCalls(), QStringList{"cameraOkEntered"});
    QCOMPARE(m.last(), cameraOkCodes);
}

void TestKestrelonSM::entryActionRunsBeforeTheStatusList()
{
    Machine m;
    QVERIFY(m.start());
    m.emitSignals({"libraryLoaded"});
    int callsWhenListed = -1;
    // Connected after the fixture's own handler, so it reads the recorded call count at the moment
    // each list is published.
    QObject::connect(&m.sm, &KestrelonSM::stateChanged, &m.sm, [&] { callsWhenListed = m.client.calls.size(); });
    m.client.takeCalls();
    m.emitSignals({"configLoaded"});
    // configLoaded records exactly one call, connect, and the count is already 1 when the list
    // arrives, so the entry action ran before the publication.
    QCOMPARE(callsWhenListed, 1);

    // Identical lists are published again, one per entered state.
    const int before = m.lists.size();
    // forceReconnect re-enters the reconnection state; the new list sits at index before and the
    // previous one at before - 1.
    m.emitSignals({"forceReconnect"});
    QCOMPARE(m.lists.size(), before + 1);
    QCOMPARE(codesOf(m.lists.at(before)), codesOf(m.lists.at(before - 1)));
}

void TestKestrelonSM::forceReconnect()
{
    Machine m;
    QVERIFY(m.start());
    m.emitSignals({"libraryLoaded", "configLoaded"});
    m.client.takeCalls();

    m.emitSignals({"forceReconnect"});
    // While reconnecting, forceReconnect leads straight to a new connect call.
    QCOMPARE(m.client.takeCalls(), QStringList{"connect"});

    m.emitSignals({"connected"});
    m.client.takeCalls();
    const int lists = m.lists.size();
    // Once connected, forceReconnect is ignored: no call is made and no list is published.
    m.emitSignals({"forceReconnect"});
    QVERIFY(m.client.calls.isEmpty());
    QCOMPARE(m.lists.size(), lists);
}

void TestKestrelonSM::reconnectionCycle()
{
    Machine m;
    QVERIFY(m.start());
    m.emitSignals({"libraryLoaded", "configLoaded"});
    m.client.takeCalls();

    // A timeout while connecting starts a pause via imitateDelay, and the status stays Connecting
    // during it.
    m.emitSignals({"reconnectionTimeout"});
    QCOMPARE(m.client.takeCalls(), QStringList{"imitateDelay"});
    QCOMPARE(m.top().code, int(Connecting));
    m.emitSignals({"delayFinished"});
    // The end of the pause starts the wait timer, and the status drops to NoConnection until the
    // next timeout.
    QCOMPARE(m.client.takeCalls(), QStringList{"startWaitReconnectionTimer"});
    QCOMPARE(m.top().code, int(NoConnection));
    m.emitSignals({"reconnectionTimeout"});
    QCOMPARE(m.client.takeCalls(), QStringList{"connect"});

    // disconnected also enters the pause, and forceReconnect cuts the wait short with an immediate
    // connect.
    m.emitSignals({"disconnected", "delayFinished", "forceReconnect"});
    QCOMPARE(m.client.takeCalls(), (QStringList{"imitateDelay", "startWaitReconnectionTimer", "connect"}));

    // A connection that comes up during the pause is taken at once.
    m.emitSignals({"disconnected", "connected"});
    QCOMPARE(m.client.takeCalls(), (QStringList{"imitateDelay", "connectedEntered", "notifyRegistration"}));
}

void TestKestrelonSM::disconnectKeepsTheSession()
{
    Machine m;
    QVERIFY(m.start());
    m.emitSignals(toCameraOk);
    m.client.takeCalls();

    m.emitSignals({"disconnected"});
    // Losing the connection leaves the connected state and reconnects, but the session and
    // analytics statuses stay in the list.
    QCOMPARE(m.client.takeCalls(), (QStringList{"connectedExited", "connect"}));
    QCOMPARE(m.last(), (Codes{{Connecting, 5}, {SessionOk, 0}, {AnalyticsStarted, 3}, {CameraOk, 4}}));

    // The signal name is used exactly as the client declares it. Losing the session tears down the
    // analytics branch, including stopAnalytics twice, and then leaves unfrozen.
    m.emitSignals({"sessionUnathorized"});
    QCOMPARE(m.client.takeCalls(),
             (QStringList{"cameraOkExited", "stopAnalytics", "stopAnalytics", "stopUpdateCheck", "unfrozenExited"}));
    QCOMPARE(m.last(), (Codes{{Connecting, 5}, {NotAuthorized, 0}}));
}

// Columns: the verdict signal, the entry action it triggers, the status code it shows, the signal
// that leaves the state, and an optional action that comes before connect on the way out.
void TestKestrelonSM::verdicts_data()
{
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<QString>("entryAction");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("leave");
    QTest::addColumn<QString>("leaveAction");

    QTest::newRow("removed") << "deviceHasBeenRemoved"
                             << "deviceHasBeenRemovedEntered" << int(DeviceRemoved) << "acceptNewRegistartion"
                             << "registerRemovedDevice";
    QTest::newRow("not exists") << "deviceDoesNotExists"
                                << "deviceDoesNotExistsEntered" << int(DeviceNotExists) << "acceptNewRegistartion"
                                << "registerRemovedDevice";
    QTest::newRow("unlinked") << "deviceHasBeenUnlinked"
                              << "deviceHasBeenUnlinkedEntered" << int(DeviceUnlinked) << "acceptNewRegistartion"
                              << "registerUnlinkedDevice";
    QTest::newRow("not paid") << "deviceDoesNotPaid"
                              << "deviceDoesNotPaidEntered" << int(DeviceNotPaid) << "reauthorizationTimeout"
                              << QString();
    QTest::newRow("auth error") << "unknownError"
                                << "authError" << int(AuthorizationError) << "reauthorizationTimeout" << QString();
}

void TestKestrelonSM::verdicts()
{
    QFETCH(QString, verdict);
    QFETCH(QString, entryAction);
    QFETCH(int, code);
    QFETCH(QString, leave);
    QFETCH(QString, leaveAction);

    Machine m;
    QVERIFY(m.start());
    // Starts each row from authorization, the state in which verdicts arrive.
    m.emitSignals(toConnected + QStringList{"registered"});
    m.client.takeCalls();

    m.emitSignals({verdict});
    // A verdict first leaves the connected state, then runs the entry action of the verdict state.
    QStringList expected{"connectedExited", entryAction};
    QCOMPARE(m.client.takeCalls(), expected);
    QCOMPARE(m.top().code, code);
    // Every verdict state shows its code at priority 5.
    QCOMPARE(m.top().priority, 5);

    // Nothing but the way out leaves the state.
    m.emitSignals({"connected", "forceReconnect", "reconnectionTimeout", "disconnected"});
    QVERIFY(m.client.calls.isEmpty());

    m.emitSignals({leave});
    // For example, the removed row expects registerRemovedDevice followed by connect, and the
    // status then becomes Connecting.
    expected = QStringList{"connect"};
    if (!leaveAction.isEmpty())
        expected.prepend(leaveAction);
    QCOMPARE(m.client.takeCalls(), expected);
    QCOMPARE(m.top().code, int(Connecting));
}

void TestKestrelonSM::unknownErrorOnlyDuringLogin_data()
{
    QTest::addColumn<QStringList>("road");
    QTest::addColumn<bool>("taken");

    // unknownError should trigger authError only in the registration and authorization states, and
    // be ignored before and after them.
    QTest::newRow("reconnection") << QStringList{"libraryLoaded", "configLoaded"} << false;
    QTest::newRow("registrationCheking") << toConnected << false;
    QTest::newRow("registration") << toConnected + QStringList{"unregistered"} << true;
    QTest::newRow("authorization") << toConnected + QStringList{"registered"} << true;
    QTest::newRow("authorized") << toAuthorized << false;
}

void TestKestrelonSM::unknownErrorOnlyDuringLogin()
{
    QFETCH(QStringList, road);
    QFETCH(bool, taken);

    Machine m;
    QVERIFY(m.start());
    m.emitSignals(road);
    m.client.takeCalls();
    m.emitSignals({"unknownError"});
    // Only the presence of authError is checked, not the full list of calls.
    QCOMPARE(m.client.takeCalls().contains(QStringLiteral("authError")), taken);
}

void TestKestrelonSM::analyticsConfigChangeRestartsAnalytics()
{
    Machine m;
    QVERIFY(m.start());
    m.emitSignals(toCameraOk);
    m.client.takeCalls();

    m.emitSignals({"analyticsConfigChanged"});
    // A config change exits camera ok and stops analytics; the status shows AnalyticsStarting
    // while the machine waits for the stop.
    QCOMPARE(m.client.takeCalls(), (QStringList{"cameraOkExited", "stopAnalytics"}));
    QCOMPARE(m.top().code, int(AnalyticsStarting));

    m.emitSignals({"analyticsStopped"});
    // Analytics is started again only once the stop is confirmed.
    QCOMPARE(m.client.takeCalls(), QStringList{"startAnalytics"});
    m.emitSignals({"analyticsStarted"});
    QCOMPARE(m.last(), cameraOkCodes);
}

void TestKestrelonSM::analyticsFailuresAndSwitches()
{
    Machine m;
    QVERIFY(m.start());
    m.emitSignals(toAuthorized + QStringList{"unfrozen"});
    m.client.takeCalls();

    // A stop while analytics is still starting waits for a restart and shows CameraProblem; the
    // timeout then retries startAnalytics.
    m.emitSignals({"analyticsStopped"});
    QCOMPARE(m.client.takeCalls(), QStringList{"waitForAnalyticsStart"});
    QCOMPARE(m.top().code, int(CameraProblem));
    m.emitSignals({"analyticsStartTimeout"});
    QCOMPARE(m.client.takeCalls(), QStringList{"startAnalytics"});

    // The analytics library is missing: load it, then start again.
    m.emitSignals({"libraryUnloaded"});
    // With the transport already loaded, libraryUnloaded is handled by the analytics branch: it
    // stops analytics and loads the analytics library.
    QCOMPARE(m.client.takeCalls(), (QStringList{"stopAnalytics", "loadAnalyticsLibrary"}));
    QCOMPARE(m.top().code, int(LibraryNotLoaded));
    m.emitSignals({"libraryLoaded"});
    QCOMPARE(m.client.takeCalls(), QStringList{"startAnalytics"});

    m.emitSignals({"analyticsStarted", "analyticsSwitchedOff"});
    // Switching off from camera ok exits camera ok, calls stopAnalytics twice and then enters the
    // switched-off state.
    QCOMPARE(m.client.takeCalls(), (QStringList{"cameraOkEntered", "cameraOkExited", "stopAnalytics", "stopAnalytics",
                                                "analyticsSwitchedOffEntered"}));
    QCOMPARE(m.top().code, int(AnalyticsSwitchedOff));
    m.emitSignals({"analyticsSwitchedOn"});
    QCOMPARE(m.client.takeCalls(), QStringList{"startAnalytics"});
}

void TestKestrelonSM::freezeStopsAnalytics()
{
    Machine m;
    QVERIFY(m.start());
    m.emitSignals(toCameraOk);
    m.client.takeCalls();

    m.emitSignals({"frozen"});
    // Freezing leaves the whole unfrozen subtree from the innermost state outward and shows
    // DeviceFrozen.
    QCOMPARE(m.client.takeCalls(),
             (QStringList{"cameraOkExited", "stopAnalytics", "stopAnalytics", "stopUpdateCheck", "unfrozenExited"}));
    QCOMPARE(m.top().code, int(DeviceFrozen));

    m.emitSignals({"unfrozen"});
    // Unfreezing repeats the same three calls as the first arrival.
    QCOMPARE(m.client.takeCalls(), (QStringList{"unfrozenEntered", "startUpdateCheck", "startAnalytics"}));
}

void TestKestrelonSM::libraryDownloadedEndsEveryAnalyticsState()
{
    Machine m;
    QVERIFY(m.start());
    m.emitSignals(toCameraOk);
    m.client.takeCalls();

    m.emitSignals({"newVersionAvailable"});
    QCOMPARE(m.client.takeCalls(),
             (QStringList{"cameraOkExited", "stopAnalytics", "stopAnalytics", "stopUpdateCheck", "downloadAnalytics"}));
    QCOMPARE(m.top().code, int(DownloadingUpdates));

    // A failed download goes back to the analytics.
    m.emitSignals({"downloadingError"});
    QCOMPARE(m.client.takeCalls(), (QStringList{"startUpdateCheck", "startAnalytics"}));
    // Returns to camera ok and starts a second download; the calls from this setup are discarded.
    m.emitSignals({"analyticsStarted", "newVersionAvailable"});
    m.client.takeCalls();

    // Crosses the regions: the whole parallel state is left and entered again.
    m.emitSignals({"libraryDownloaded"});
    const QStringList calls = m.client.takeCalls();
    QCOMPARE(calls, (QStringList{"unfrozenExited", "connectedExited", "restartApplicationForUpdate"}));
    // The restart drops every status except InstallingUpdates at 5 and the reset session status
    // NotAuthorized at 0.
    QCOMPARE(m.last(), (Codes{{InstallingUpdates, 5}, {NotAuthorized, 0}}));
}

void TestKestrelonSM::restartingApplicationLeavesOnlyRestarting_data()
{
    QTest::addColumn<QStringList>("road");
    QTest::addColumn<QStringList>("exitActions");

    // Rows pair a road with the exit actions the restart should run; an empty road is the state
    // right after start.
    QTest::newRow("loading transport") << QStringList() << QStringList();
    QTest::newRow("transport error") << QStringList{"libraryUnloaded"} << QStringList();
    QTest::newRow("reconnection") << QStringList{"libraryLoaded", "configLoaded"} << QStringList();
    QTest::newRow("camera ok") << toCameraOk << QStringList{"connectedExited", "cameraOkExited",  "stopAnalytics",
                                                            "stopAnalytics",   "stopUpdateCheck", "unfrozenExited"};
    QTest::newRow("frozen") << toAuthorized + QStringList{"frozen"} << QStringList{"connectedExited"};
}

void TestKestrelonSM::restartingApplicationLeavesOnlyRestarting()
{
    QFETCH(QStringList, road);
    QFETCH(QStringList, exitActions);

    Machine m;
    QVERIFY(m.start());
    m.emitSignals(road);
    m.client.takeCalls();

    m.emitSignals({"restartingApplication"});
    QStringList calls = m.client.takeCalls();
    // Both lists are sorted so only the set of exit actions is compared, not their order across
    // the parallel regions.
    std::sort(calls.begin(), calls.end());
    std::sort(exitActions.begin(), exitActions.end());
    QCOMPARE(calls, exitActions);
    // After the restart signal, Restarting at priority 6 is the only status, and only the waiting
    // state is active.
    QCOMPARE(m.last(), (Codes{{Restarting, 6}}));
    QCOMPARE(m.sm.activeStateNames(), QStringList{"waitingRestartState"});

    // Nothing leaves the waiting state.
    m.emitSignals(toCameraOk + QStringList{"restartingApplication", "forceReconnect"});
    QVERIFY(m.client.calls.isEmpty());
    QCOMPARE(m.last(), (Codes{{Restarting, 6}}));
}

// The names appear in the log and are read there, misspellings included.
void TestKestrelonSM::stateNames_data()
{
    QTest::addColumn<QStringList>("road");
    QTest::addColumn<QStringList>("active");

    // Name blocks reused by the rows below: client holds the outer states, unauthorized holds the
    // session region before login, and authorized and work extend client toward the analytics
    // states.
    const QStringList client{"kestrelonState", "clientState"};
    const QStringList unauthorized{"sessionStaete", "sessionUnauthorized"};
    const QStringList authorized =
        client + QStringList{"connected", "authorized", "sessionStaete", "sessionAuthorized"};
    const QStringList work = authorized + QStringList{"unfrozen", "analyticsState", "analyticsWork"};

    QTest::newRow("start") << QStringList() << client + QStringList{""} + unauthorized;
    QTest::newRow("transport error") << QStringList{"libraryUnloaded"} << client + QStringList{""} + unauthorized;
    QTest::newRow("loading config") << QStringList{"libraryLoaded"}
                                    << client + QStringList{"loadingConfig"} + unauthorized;
    QTest::newRow("pause") << QStringList{"libraryLoaded", "configLoaded", "disconnected"}
                           << client + QStringList{"imitateDelay"} + unauthorized;
    QTest::newRow("waiting") << QStringList{"libraryLoaded", "configLoaded", "disconnected", "delayFinished"}
                             << client + QStringList{"waitReconnection"} + unauthorized;
    QTest::newRow("registration check") << toConnected
                                        << client + QStringList{"connected", "registrationCheking"} + unauthorized;
    QTest::newRow("registration") << toConnected + QStringList{"unregistered"}
                                  << client + QStringList{"connected", "registration"} + unauthorized;
    QTest::newRow("freeze check") << toAuthorized << authorized + QStringList{"freezeCheking"};
    QTest::newRow("frozen") << toAuthorized + QStringList{"frozen"} << authorized + QStringList{"frozen"};
    QTest::newRow("camera ok") << toCameraOk << work + QStringList{"analyticsStarted", "cameraOk"};
    QTest::newRow("camera problem") << toCameraOk + QStringList{"cameraProblem"}
                                    << work + QStringList{"analyticsStarted", "cameraProblem"};
    QTest::newRow("analytics restart") << toCameraOk + QStringList{"analyticsConfigChanged"}
                                       << work + QStringList{"analyticsWaitRestart"};
    QTest::newRow("wait for start") << toAuthorized + QStringList{"unfrozen", "analyticsStopped"}
                                    << work + QStringList{"waitForStart"};
    QTest::newRow("switched off") << toAuthorized + QStringList{"unfrozen", "analyticsSwitchedOff"}
                                  << authorized + QStringList{"unfrozen", "analyticsState", "analyticsSwitchedOff"};
    QTest::newRow("library missing") << toAuthorized + QStringList{"unfrozen", "libraryUnloaded"}
                                     << authorized + QStringList{"unfrozen", "analyticsState", "libraryDoesNotLoaded"};
    QTest::newRow("downloading") << toAuthorized + QStringList{"unfrozen", "newVersionAvailable"}
                                 << authorized + QStringList{"unfrozen", "libraryDownloading"};
    QTest::newRow("installing") << toAuthorized + QStringList{"unfrozen", "newVersionAvailable", "libraryDownloaded"}
                                << client + QStringList{"restart"} + unauthorized;
    // One row per verdict, each named after the state it reaches; the verdict state replaces the
    // connected branch in the active names.
    const QList<QPair<QString, QString>> verdicts{{"deviceHasBeenRemoved", "deviceRemoved"},
                                                  {"deviceHasBeenUnlinked", "deviceUnlinked"},
                                                  {"deviceDoesNotPaid", "deviceNotPaid"},
                                                  {"deviceDoesNotExists", "deviceNotExists"},
                                                  {"unknownError", "authError"}};
    for (const auto &verdict : verdicts) {
        QTest::newRow(qPrintable(verdict.second)) << toConnected + QStringList{"registered", verdict.first}
                                                  << client + QStringList{verdict.second} + unauthorized;
    }
    QTest::newRow("authorization") << toConnected + QStringList{"registered"}
                                   << client + QStringList{"connected", "authorization"} + unauthorized;
}

void TestKestrelonSM::stateNames()
{
    QFETCH(QStringList, road);
    QFETCH(QStringList, active);

    Machine m;
    // Created before start() so the entry messages logged while starting are captured too.
    const LogCapture log;
    QVERIFY(m.start());
    m.emitSignals(road);
    // activeStateNames must return the names in the exact order of the row, not just the same set.
    QCOMPARE(m.sm.activeStateNames(), active);
    // Every active state must have logged its entry under the 'D' kind; the failing name is
    // printed with the failure.
    for (const QString &name : qAsConst(active))
        QVERIFY2(log.contains('D', QStringLiteral("Entered: ") + name), qPrintable(name));
}

// Runs the tests under a QCoreApplication without a GUI; the moc include is needed because the
// Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestKestrelonSM)
#include "tst_kestrelonsm.moc"
