/*
 * Runs UIControllerDesktop against FakeClientHost with intervals scaled down to milliseconds. Each
 * test checks the active states, the current window, the calls the fake client recorded and the
 * exit codes requested. exitApplication is replaced by a lambda that appends to the global
 * exitCodes, so a requested quit is recorded instead of ending the test process. Modal questions
 * are answered by QuestionAnswerer, whose timer must be running before the question opens. init
 * creates a fresh host for each test, start() builds the controller on the host's node, and
 * cleanup destroys the controller before the host.
 */
#include "common/metatypes.h"
#include "fakeclienthost.h"
#include "gui/forms/windowtrayminimize.h"
#include "gui/uicontroller/uicontrollerdesktop.h"
#include "testenv.h"

#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRemoteObjectNode>
#include <QScreen>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <functional>

using KestrelonStatus::makeStatus;

namespace {
KestrelonStatus::StatusList statusList(const QList<int> &codes)
{
    // One status per code via makeStatus(code, 1), in order.
    QList<KestrelonStatus::Status> list;
    for (int code : codes)
        list.append(makeStatus(code, 1));
    return list;
}

// Exit codes the controller asked for, in order.
QList<int> exitCodes;

// Short intervals: the 10 s and 30 s of allowed silence become 500 ms and 1500 ms.
UIControllerSettings shortSettings(const QStringList &arguments = {})
{
    UIControllerSettings settings;
    settings.arguments = arguments;
    // How long the controller waits for the client's replica; noReplicaThrows shortens it to 200
    // ms.
    settings.replicaWaitMs = 5000;
    // Check period of the remote-node check; a restart is expected within one period after the
    // allowed silence.
    settings.remoteNodeCheckMs = 50;
    settings.allowedSilenceMs = 500;
    settings.allowedSilenceInstallingMs = 1500;
    // A port found free at the time, for the listener that secondInstanceRestores connects to.
    settings.listenerPort = TestEnv::freePort();
    settings.exitApplication = [](int code) { exitCodes.append(code); };
    return settings;
}

// Answers the modal question when it comes. The question runs its own event loop, so only a timer can see
// it: create the answerer before the question is due, then wait().
class QuestionAnswerer : public QObject
{
public:
    // Polls every 20 ms for a visible QMessageBox as the active modal widget. It stops the timer
    // first so the box is handled once, and records title, frame centre, text and default button
    // before answering, since the answer closes the box.
    explicit QuestionAnswerer(std::function<void(QMessageBox *)> answer) : m_answer(std::move(answer))
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            m_timer.stop();
            title = box->windowTitle();
            centre = box->frameGeometry().center();
            text = box->text();
            defaultButton = box->standardButton(box->defaultButton());
            m_answer(box);
            answered = true;
        });
        m_timer.start(20);
    }
    bool wait(int timeoutMs = 5000)
    {
        // qWaitFor keeps processing events, so the timer also fires inside the box's own event
        // loop; it returns false after the timeout.
        return QTest::qWaitFor([this] { return answered; }, timeoutMs);
    }

    QString title;
    QString text;
    QPoint centre;
    // Stays NoButton until a box has been seen.
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
    bool answered = false;

private:
    std::function<void(QMessageBox *)> m_answer;
    QTimer m_timer;
};

// Return triggers the box's default button, whatever it is.
void pressEnter(QMessageBox *box) { QTest::keyClick(box, Qt::Key_Return); }
// Clicks Yes directly, ignoring the default.
void clickYes(QMessageBox *box) { box->button(QMessageBox::Yes)->click(); }

} // namespace

// The UI controller's state machine, question, remote-node check, listener and tray against the fake client.
class TestUIController : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { registerCommonMetaTypes(); }
    void init();
    void cleanup();
    void firstWindow_data();
    void firstWindow();
    void verdictAsksForNewRegistration_data();
    void verdictAsksForNewRegistration();
    void notPaidWaitsForReauthorization();
    void questionWaitsWhileMinimized();
    void fullScreenAndBack();
    void remoteNodeCheck_data();
    void remoteNodeCheck();
    void noReplicaThrows();
    void secondInstanceRestores();
    void trayMenu();
    void closeKeepsProgramReachable_data();
    void closeKeepsProgramReachable();
    void sessionEndLetsWindowsClose();
    void lateEchoDoesNotMinimize();

private:
    // The default argument is evaluated on each call, so each start gets its own free listener
    // port.
    UIControllerDesktop *start(const UIControllerSettings &settings = shortSettings());

    QSharedPointer<FakeClientHost> m_host;
    QSharedPointer<UIControllerDesktop> m_controller;
};

void TestUIController::init()
{
    exitCodes.clear();
    m_host.reset(new FakeClientHost);
}

void TestUIController::cleanup()
{
    // The controller goes first, then the host whose node it was built on.
    m_controller.reset();
    m_host.reset();
}

UIControllerDesktop *TestUIController::start(const UIControllerSettings &settings)
{
    m_controller.reset(new UIControllerDesktop(m_host->connectedNode(), settings));
    return m_controller.data();
}

void TestUIController::firstWindow_data()
{
    // registeredDevice picks the fake client's answer; states lists the expected active states in
    // order.
    QTest::addColumn<bool>("registeredDevice");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("states");
    QTest::addColumn<QString>("window");
    QTest::newRow("new device") << false << QStringList() << QStringList{QStringLiteral("registration")}
                                << QStringLiteral("registrationForm");
    QTest::newRow("registered device") << true << QStringList()
                                       << QStringList{QStringLiteral("registered"), QStringLiteral("configuration")}
                                       << QStringLiteral("configurationForm");
    // arguments start with the program name, so "-f" is the first real option.
    QTest::newRow("registered device with -f")
        << true << QStringList{QStringLiteral("kestrelon"), QStringLiteral("-f")}
        << QStringList{QStringLiteral("registered"), QStringLiteral("fullScreen")} << QStringLiteral("fullScreenForm");
}

void TestUIController::firstWindow()
{
    QFETCH(bool, registeredDevice);
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, states);
    QFETCH(QString, window);
    m_host->registeredDevice = registeredDevice;
    m_host->statuses = statusList({KestrelonStatus::ConnectionOk, KestrelonStatus::SessionOk});
    UIControllerDesktop *controller = start(shortSettings(arguments));

    // QTRY because the controller reaches its states through events after construction.
    QTRY_COMPARE(controller->activeStates(), states);
    QVERIFY(controller->currentWindow());
    QCOMPARE(controller->currentWindow()->objectName(), window);
    QVERIFY(controller->currentWindow()->isVisible());
    QCOMPARE(controller->currentWindow()->isFullScreen(), window == QLatin1String("fullScreenForm"));
    QCOMPARE(controller->registrationWindow()->size(), QSize(800, 450));
    // The registration window must have no minimize button in its window flags.
    QVERIFY(!(controller->registrationWindow()->windowFlags() & Qt::WindowMinimizeButtonHint));
    // The forms get the statuses at once.
    QTRY_VERIFY(m_host->callCount(QStringLiteral("ClientUi::notifyStatus()")) >= 1);
    QVERIFY(m_host->calls().contains(QStringLiteral("ClientUi::notifyMinimize()")));

    // A new device is registered once the server answered; the configuration window replaces the PIN.
    if (!registeredDevice) {
        // Emitted from the fake client's side, as the server's acceptance would arrive.
        emit m_host->ui()->authorized();
        QTRY_COMPARE(controller->activeStates(),
                     (QStringList{QStringLiteral("registered"), QStringLiteral("configuration")}));
        QVERIFY(!controller->registrationWindow()->isVisible());
        QVERIFY(controller->configurationWindow()->isVisible());
    }
}

void TestUIController::verdictAsksForNewRegistration_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("title");
    QTest::newRow("removed") << int(KestrelonStatus::DeviceRemoved) << QStringLiteral("Device was removed");
    QTest::newRow("unlinked") << int(KestrelonStatus::DeviceUnlinked) << QStringLiteral("Device was unlinked");
    QTest::newRow("does not exist") << int(KestrelonStatus::DeviceNotExists)
                                    << QStringLiteral("Device does not exists");
}

void TestUIController::verdictAsksForNewRegistration()
{
    QFETCH(int, code);
    QFETCH(QString, title);
    // The verdict code comes after ConnectionOk in the status list the host reports.
    m_host->registeredDevice = true;
    m_host->statuses = statusList({KestrelonStatus::ConnectionOk, code});
    // Enter takes the default answer, No: the configuration window stays.
    QuestionAnswerer seen(pressEnter);
    UIControllerDesktop *controller = start();
    QVERIFY(seen.wait());
    QCOMPARE(seen.title, title);
    QCOMPARE(seen.text, QStringLiteral("Start new registartion?"));
    QCOMPARE(seen.defaultButton, QMessageBox::No);
    // Over the middle of the window it asks about (rounding of odd sizes aside).
    const QPoint offset = seen.centre - controller->configurationWindow()->frameGeometry().center();
    // A Manhattan distance of at most 2 px between the box's centre and the configuration window's
    // centre.
    QVERIFY2(offset.manhattanLength() <= 2, qPrintable(QStringLiteral("off by %1,%2").arg(offset.x()).arg(offset.y())));
    QCOMPARE(controller->reasonCode(), code);
    QTRY_COMPARE(controller->activeStates(),
                 (QStringList{QStringLiteral("waitNewRegistrationAccept"), QStringLiteral("showConfiguration")}));
    QCOMPARE(controller->currentWindow(), controller->configurationWindow());
    // No was chosen, so the client was never told to accept.
    QVERIFY(!m_host->calls().contains(QStringLiteral("ClientUi::acceptNewRegistration()")));

    // Back from the tray, the question comes again; yes starts a new registration.
    QuestionAnswerer yes(clickYes);
    // Minimize then restore: on restore the question is asked again.
    controller->minimizeToTray();
    controller->restoreFromTray();
    QVERIFY(yes.wait());
    QCOMPARE(yes.title, title);
    QTRY_COMPARE(controller->activeStates(), QStringList{QStringLiteral("registration")});
    QCOMPARE(controller->currentWindow(), controller->registrationWindow());
    // Yes leads to exactly one acceptNewRegistration call on the client.
    QTRY_COMPARE(m_host->callCount(QStringLiteral("ClientUi::acceptNewRegistration()")), 1);
}

void TestUIController::notPaidWaitsForReauthorization()
{
    m_host->registeredDevice = true;
    // Not paid leads to waiting rather than to a question; no modal box may be open.
    m_host->statuses = statusList({KestrelonStatus::ConnectionOk, KestrelonStatus::DeviceNotPaid});
    UIControllerDesktop *controller = start();
    QTRY_COMPARE(controller->activeStates(), QStringList{QStringLiteral("waitReauthorization")});
    QCOMPARE(controller->currentWindow(), controller->configurationWindow());
    QVERIFY(!QApplication::activeModalWidget());

    // Paid up: the client logs in again and its statuses say so.
    m_host->statuses = statusList({KestrelonStatus::ConnectionOk, KestrelonStatus::SessionOk});
    emit m_host->ui()->authorized();
    QTRY_COMPARE(controller->activeStates(),
                 (QStringList{QStringLiteral("registered"), QStringLiteral("configuration")}));
}

void TestUIController::questionWaitsWhileMinimized()
{
    // The stored setting says minimised: the verdict asks nothing until the window is restored.
    m_host->minimized = true;
    m_host->registeredDevice = true;
    m_host->statuses = statusList({KestrelonStatus::ConnectionOk, KestrelonStatus::SessionOk});
    UIControllerDesktop *controller = start();
    // With a tray, minimizing hides the window, so the configuration window is expected invisible.
    controller->setHasTray(true);
    QTRY_VERIFY(controller->isMinimized());
    // A status change alone does not leave the registered states; the deviceUnlinked signal below
    // does.
    m_host->statuses = statusList({KestrelonStatus::ConnectionOk, KestrelonStatus::DeviceUnlinked});
    QTRY_COMPARE(controller->activeStates(),
                 (QStringList{QStringLiteral("registered"), QStringLiteral("configuration")}));
    QVERIFY(!controller->configurationWindow()->isVisible());

    emit m_host->ui()->deviceUnlinked();
    QTRY_COMPARE(controller->activeStates(),
                 (QStringList{QStringLiteral("waitNewRegistrationAccept"), QStringLiteral("showConfiguration")}));
    // Waits 100 ms so a question opened late would still be seen as a modal box.
    QTest::qWait(100);
    QVERIFY(!QApplication::activeModalWidget());

    QuestionAnswerer seen(pressEnter);
    controller->restoreFromTray();
    QVERIFY(seen.wait());
    QCOMPARE(seen.title, QStringLiteral("Device was unlinked"));
    // The restore is also reported to the client as minimize(false).
    QTRY_VERIFY(m_host->calls().contains(QStringLiteral("ClientUi::minimize(false)")));
}

void TestUIController::fullScreenAndBack()
{
    m_host->registeredDevice = true;
    m_host->statuses = statusList({KestrelonStatus::ConnectionOk, KestrelonStatus::SessionOk});
    UIControllerDesktop *controller = start();
    QTRY_COMPARE(controller->activeStates().value(1), QStringLiteral("configuration"));

    QWidget *configurationForm = controller->configurationWindow()->centralWidget();
    // Invokes the form's slot by name; this fails if there is no invokable member called
    // enterfullScreenClicked.
    QVERIFY(QMetaObject::invokeMethod(configurationForm, "enterfullScreenClicked"));
    QTRY_COMPARE(controller->activeStates().value(1), QStringLiteral("fullScreen"));
    QTRY_VERIFY(controller->fullScreenWindow()->isFullScreen());
    QVERIFY(!controller->configurationWindow()->isVisible());

    // The window covers its screen even where no window manager acts on the full-screen request.
    QCOMPARE(controller->fullScreenWindow()->geometry(), controller->fullScreenWindow()->screen()->geometry());

    // Escape pressed at the window, not handed to the form: the form must hold the keyboard focus.
    QTest::keyClick(controller->fullScreenWindow()->windowHandle(), Qt::Key_Escape);
    QTRY_COMPARE(controller->activeStates().value(1), QStringLiteral("configuration"));
    QVERIFY(controller->configurationWindow()->isVisible());
    QVERIFY(!controller->fullScreenWindow()->isVisible());
}

void TestUIController::remoteNodeCheck_data()
{
    QTest::addColumn<int>("top");
    QTest::addColumn<bool>("keepSending");
    QTest::addColumn<int>("watchMs");
    QTest::addColumn<bool>("restart");
    // 11 s and 25 s of silence, scaled like the intervals.
    QTest::newRow("silent client") << int(KestrelonStatus::Connecting) << false << 550 << true;
    // 1250 ms stays under the 1500 ms allowed while installing updates, so no restart.
    QTest::newRow("silent while installing updates")
        << int(KestrelonStatus::InstallingUpdates) << false << 1250 << false;
    // Statuses every 100 ms for 1500 ms keep the client counted as alive.
    QTest::newRow("live client") << int(KestrelonStatus::Connecting) << true << 1500 << false;
}

void TestUIController::remoteNodeCheck()
{
    QFETCH(int, top);
    QFETCH(bool, keepSending);
    QFETCH(int, watchMs);
    QFETCH(bool, restart);
    m_host->statuses = statusList({top});
    m_host->registeredDevice = false;
    UIControllerDesktop *controller = start();
    // Waits until the controller has taken in the top status, so the silence is measured from
    // there.
    QTRY_COMPARE(controller->reasonCode(), top);

    QTimer sender;
    // Re-sends the current status list through the fake replica at each tick.
    connect(&sender, &QTimer::timeout, m_host.data(), [this] { emit m_host->ui()->statusChanged(m_host->statuses); });
    if (keepSending)
        sender.start(100);
    QTest::qWait(watchMs);
    if (restart) {
        // At most one check period after the silence was allowed.
        QTRY_VERIFY_WITH_TIMEOUT(!exitCodes.isEmpty(), 200);
        // The first exit code requested must be 39.
        QCOMPARE(exitCodes.first(), 39);
    } else {
        QCOMPARE(exitCodes, QList<int>());
    }
}

void TestUIController::noReplicaThrows()
{
    auto node = QSharedPointer<QRemoteObjectNode>::create();
    // A local node name with nothing listening, so no replica ever appears.
    node->connectToNode(QUrl(QStringLiteral("local:nobody-listens-here")));
    UIControllerSettings settings = shortSettings();
    // Construction gives up after 200 ms and throws NodeNotAvailable; QFAIL is reached only if the
    // constructor returns.
    settings.replicaWaitMs = 200;
    try {
        UIControllerDesktop controller(node, settings);
        QFAIL("no exception");
    } catch (const NodeNotAvailable &error) {
        QCOMPARE(QString::fromLatin1(error.what()), QStringLiteral("No connection to node."));
    }
}

void TestUIController::secondInstanceRestores()
{
    UIControllerSettings settings = shortSettings();
    UIControllerDesktop *controller = start(settings);
    controller->setHasTray(true);
    QTRY_COMPARE(controller->currentWindow(), controller->registrationWindow());
    QVERIFY(controller->listener()->isListening());
    // The listener accepts only on the localhost address.
    QCOMPARE(controller->listener()->serverAddress(), QHostAddress(QHostAddress::LocalHost));

    controller->minimizeToTray();
    QVERIFY(!controller->registrationWindow()->isVisible());
    QTRY_VERIFY(m_host->calls().contains(QStringLiteral("ClientUi::minimize(true)")));

    // A second client connecting to the listener port is what restores the window.
    QTcpSocket second;
    second.connectToHost(QHostAddress::LocalHost, settings.listenerPort);
    QVERIFY(second.waitForConnected(2000));
    QTRY_VERIFY(controller->registrationWindow()->isVisible());
    QVERIFY(!controller->isMinimized());
    QTRY_VERIFY(m_host->calls().contains(QStringLiteral("ClientUi::minimize(false)")));

    // A listener that lost its port takes it again at the next check.
    controller->listener()->close();
    // Reopened at a later check of the controller; 2000 ms bounds the wait.
    QTRY_VERIFY_WITH_TIMEOUT(controller->listener()->isListening(), 2000);
}

void TestUIController::trayMenu()
{
    UIControllerDesktop *controller = start();
    controller->setHasTray(true);
    QTRY_COMPARE(controller->currentWindow(), controller->registrationWindow());
    const QList<QAction *> actions = controller->trayMenu()->actions();
    // Exactly two actions, Restore then Quit.
    QCOMPARE(actions.size(), 2);
    QCOMPARE(actions.at(0)->text(), QStringLiteral("Restore"));
    QCOMPARE(actions.at(1)->text(), QStringLiteral("Quit"));
    QCOMPARE(controller->trayIcon()->contextMenu(), controller->trayMenu());

    controller->minimizeToTray();
    actions.at(0)->trigger();
    QVERIFY(controller->registrationWindow()->isVisible());
    QVERIFY(!controller->isMinimized());

    // Quit requests exit code 0 through exitApplication.
    actions.at(1)->trigger();
    QCOMPARE(exitCodes, QList<int>{0});
}

void TestUIController::closeKeepsProgramReachable_data()
{
    QTest::addColumn<bool>("tray");
    QTest::newRow("with a tray: hidden") << true;
    QTest::newRow("without a tray: minimised") << false;
}

void TestUIController::closeKeepsProgramReachable()
{
    QFETCH(bool, tray);
    UIControllerDesktop *controller = start();
    controller->setHasTray(tray);
    QTRY_COMPARE(controller->currentWindow(), controller->registrationWindow());
    WindowTrayMinimize *window = controller->registrationWindow();
    // Counts the controller's minimized signal during the close.
    QSignalSpy minimized(controller, &UIController::minimized);

    // close() returning false means the close was refused and the program stays running.
    QVERIFY(!window->close());
    QVERIFY(controller->isMinimized());
    QCOMPARE(minimized.count(), 1);
    QTRY_VERIFY(m_host->calls().contains(QStringLiteral("ClientUi::minimize(true)")));
    // With a tray the window is hidden; without one it stays visible but minimised to the task
    // bar.
    QCOMPARE(window->isVisible(), !tray);
    if (!tray) {
        QVERIFY(window->isMinimized());
        // Brought back from the task bar: restored, and the client hears of it.
        window->showNormal();
        QTRY_VERIFY(!controller->isMinimized());
        QTRY_VERIFY(m_host->calls().contains(QStringLiteral("ClientUi::minimize(false)")));
    }
}

void TestUIController::sessionEndLetsWindowsClose()
{
    UIControllerDesktop *controller = start();
    controller->setHasTray(true);
    QTRY_COMPARE(controller->currentWindow(), controller->registrationWindow());

    // What the session manager's request for our data leads to; then it closes every window.
    controller->endSession();
    // Ending the session requests exit 0 at once.
    QCOMPARE(exitCodes, QList<int>{0});
    for (WindowTrayMinimize *window :
         {controller->registrationWindow(), controller->configurationWindow(), controller->fullScreenWindow()})
        QVERIFY2(window->close(), qPrintable(window->objectName()));
    QVERIFY(!controller->isMinimized());
    // The client is never told the window minimised.
    QVERIFY(!m_host->calls().contains(QStringLiteral("ClientUi::minimize(true)")));
    // Asked again (another request, or the close events that follow it): one quit.
    controller->endSession();
    // Still a single 0: a repeated session end adds no second exit request.
    QCOMPARE(exitCodes, QList<int>{0});
}

void TestUIController::lateEchoDoesNotMinimize()
{
    m_host->registeredDevice = true;
    m_host->statuses = statusList({KestrelonStatus::ConnectionOk, KestrelonStatus::SessionOk});
    UIControllerDesktop *controller = start();
    controller->setHasTray(true);
    QTRY_COMPARE(controller->currentWindow(), controller->configurationWindow());

    // A quick minimise and restore; the client's answer to the minimise comes after the restore.
    controller->minimizeToTray();
    controller->restoreFromTray();
    // The late echo of the minimize answer.
    emit m_host->ui()->minimizeResponse(true);
    // Status lists sent after the echo: once one is here, so is the echo.
    m_host->statuses = statusList({KestrelonStatus::Connecting});
    emit m_host->ui()->statusChanged(m_host->statuses);
    // The status change was emitted after the echo, so once the controller shows Connecting, the
    // echo has been handled too.
    QTRY_COMPARE(controller->reasonCode(), int(KestrelonStatus::Connecting));
    // The late echo must not minimise a window that was already restored.
    QVERIFY(!controller->isMinimized());
    QVERIFY(controller->configurationWindow()->isVisible());
    // The next window still shows.
    QVERIFY(QMetaObject::invokeMethod(controller->configurationWindow()->centralWidget(), "enterfullScreenClicked"));
    QTRY_VERIFY(controller->fullScreenWindow()->isVisible());
}

QTEST_MAIN(TestUIController)
#include "tst_uicontroller.moc"
