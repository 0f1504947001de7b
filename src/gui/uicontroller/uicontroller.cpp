/*
 * Drives which top-level window the user sees, from the client's replica signals. The constructor
 * waits for the replica and throws if none answers. It then builds the registration, configuration
 * and full-screen forms, each in a WindowTrayMinimize, and forwards status lists to the forms. A
 * state machine maps the replica's registration and authorization signals to shown windows. After
 * a device verdict it asks whether to register anew. A single-shot timer restarted by
 * checkRemoteNode exits the application when status lists stop arriving for too long.
 */
#include "gui/uicontroller/uicontroller.h"

#include "common/supervision.h"
#include "gui/configuration/configurationform.h"
#include "gui/forms/fullscreenform.h"
#include "gui/forms/guiconstants.h"
#include "gui/forms/registrationform.h"
#include "gui/forms/windowtrayminimize.h"
#include "gui/resources/guiresources.h"
#include "gui/uicontroller/uilog.h"
#include "rep_clientui_replica.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMetaMethod>
#include <QPointer>
#include <QRemoteObjectNode>
#include <QScreen>
#include <QSignalTransition>
#include <QState>
#include <QStateMachine>

UIControllerSettings UIControllerSettings::fromApplication()
{
    UIControllerSettings settings;
    settings.arguments = QCoreApplication::arguments();
    return settings;
}

namespace {
// Any code other than the three device verdicts gets the generic title.
QString questionTitle(int reasonCode)
{
    switch (reasonCode) {
    case KestrelonStatus::DeviceRemoved:
        return QStringLiteral("Device was removed");
    case KestrelonStatus::DeviceUnlinked:
        return QStringLiteral("Device was unlinked");
    case KestrelonStatus::DeviceNotExists:
        return QStringLiteral("Device does not exists");
    default:
        return QStringLiteral("Unknown authorization error");
    }
}

// A message box knows its final size only once it is shown; placed before that it lands off centre.
class CentredMessageBox : public QMessageBox
{
public:
    using QMessageBox::QMessageBox;
    // Kept in a QPointer, so a window deleted before the box shows leaves it null and showEvent
    // skips centring.
    void centreOver(QWidget *window) { m_over = window; }

protected:
    void showEvent(QShowEvent *event) override
    {
        QMessageBox::showEvent(event);
        if (!m_over)
            return;
        // move() places the frame, so the frames are what is centred.
        QRect frame = frameGeometry();
        frame.moveCenter(m_over->frameGeometry().center());
        move(frame.topLeft());
    }

private:
    QPointer<QWidget> m_over;
};

QSharedPointer<WindowTrayMinimize> makeWindow(QWidget *form, const QString &objectName)
{
    // The form becomes the window's central widget, which reparents it to the window.
    auto window = QSharedPointer<WindowTrayMinimize>::create(form);
    window->setObjectName(objectName);
    // Focus given to the window goes to its form, so keys such as Escape in full screen reach it without a
    // click first.
    window->setFocusProxy(form);
    return window;
}
} // namespace

UIController::UIController(QSharedPointer<QRemoteObjectNode> node, const UIControllerSettings &settings)
    : m_settings(settings), m_node(std::move(node))
{
    m_replica.reset(m_node->acquire<ClientUiReplica>());
    // Nothing else is built when the handshake fails; the caller must handle NodeNotAvailable.
    if (!m_replica->waitForSource(m_settings.replicaWaitMs)) {
        UI_LOG_ERROR("No connection to node.");
        throw NodeNotAvailable("No connection to node.");
    }
    // Font loading has run alongside the replica handshake and is waited for only now, before the
    // first widget.
    GuiResources::waitForFonts();

    // The forms have no parent of their own; makeWindow hands each to its window.
    auto *registrationForm = new RegistrationForm(m_node);
    auto *configurationForm = new ConfigurationForm(m_node.data());
    auto *fullScreenForm = new FullScreenForm(m_node);
    m_registrationWindow = makeWindow(registrationForm, QStringLiteral("registrationForm"));
    // The same size as RegistrationForm's FixedSize, so its background pre-rendered at start is
    // the one used.
    m_registrationWindow->setFixedSize(GuiConstants::registrationWidth, GuiConstants::registrationDesignHeight);
    m_configurationWindow = makeWindow(configurationForm, QStringLiteral("configurationForm"));
    // The configuration form's size hint is computed only on its first show, and the window is at
    // least 800x600.
    m_configurationWindow->sizeToFormOnFirstShow(QSize(800, 600));
    m_fullScreenWindow = makeWindow(fullScreenForm, QStringLiteral("fullScreenForm"));

    connect(this, &UIController::statusChanged, registrationForm, &RegistrationForm::updateStatus);
    connect(this, &UIController::statusChanged, configurationForm, &ConfigurationForm::updateStatus);
    connect(registrationForm, &RegistrationForm::reconnectClicked, this, &UIController::forceReconnectRequested);
    connect(configurationForm, &ConfigurationForm::reconnectClicked, this, &UIController::forceReconnectRequested);
    connect(m_replica.data(), &ClientUiReplica::statusChanged, this, &UIController::updateStatus);
    // This signal both calls the client and, through a transition, leads from
    // waitNewRegistrationAccept to registration.
    connect(this, &UIController::acceptNewRegistration, this, [this] { remoteCall("acceptNewRegistration()"); });

    buildStateMachine(configurationForm, fullScreenForm);

    // Single shot: checkRemoteNode restarts it after each check, so checks never overlap.
    m_checkTimer.setSingleShot(true);
    connect(&m_checkTimer, &QTimer::timeout, this, [this] { periodicCheck(); });
}

UIController::~UIController()
{
    m_checkTimer.stop();
    // The machine goes first: leaving its states must not show or hide windows that are already gone.
    m_stateMachine.reset();
    m_currentWindow.reset();
}

void UIController::forceReconnectRequested() { remoteCall("forceReconnect()"); }

void UIController::buildStateMachine(ConfigurationForm *configurationForm, FullScreenForm *fullScreenForm)
{
    m_stateMachine = QSharedPointer<QStateMachine>::create();
    QStateMachine *machine = m_stateMachine.data();
    // Every state logs its entries and exits and is recorded in m_states for activeStates.
    const auto makeState = [this](const QString &name, QState *parent) {
        auto *state = new QState(parent);
        state->setObjectName(name);
        connect(state, &QState::entered, this, &UIController::stateEntered);
        connect(state, &QState::exited, this, &UIController::stateExited);
        m_states.append(state);
        return state;
    };

    QState *start = makeState(QStringLiteral("start"), machine);
    QState *registration = makeState(QStringLiteral("registration"), machine);
    QState *registered = makeState(QStringLiteral("registered"), machine);
    QState *configuration = makeState(QStringLiteral("configuration"), registered);
    QState *fullScreen = makeState(QStringLiteral("fullScreen"), registered);
    QState *waitNewRegistrationAccept = makeState(QStringLiteral("waitNewRegistrationAccept"), machine);
    m_showQuestion = makeState(QStringLiteral("showQuestion"), waitNewRegistrationAccept);
    QState *showConfiguration = makeState(QStringLiteral("showConfiguration"), waitNewRegistrationAccept);
    QState *waitReauthorization = makeState(QStringLiteral("waitReauthorization"), machine);

    machine->setInitialState(start);
    // The full-screen flag among the arguments makes full screen the first child state entered
    // once registered.
    registered->setInitialState(m_settings.arguments.contains(Constants::flagFullScreen) ? fullScreen : configuration);
    waitNewRegistrationAccept->setInitialState(m_showQuestion);

    connect(start, &QState::entered, this, [this] { remoteCall("notifyRegistration()"); });
    connect(registration, &QState::entered, this, &UIController::showRegistrationForm);
    connect(registered, &QState::entered, this, [this] { remoteCall("notifyAuthorization()"); });
    connect(configuration, &QState::entered, this, &UIController::showConfigurationForm);
    connect(fullScreen, &QState::entered, this, &UIController::showFullSreenForm);
    connect(waitNewRegistrationAccept, &QState::entered, this, &UIController::showConfigurationForm);
    // Queued, so the modal question does not run inside the machine's own processing.
    connect(m_showQuestion, &QState::entered, this, &UIController::showNewRegistrationMB, Qt::QueuedConnection);
    connect(waitReauthorization, &QState::entered, this, &UIController::showConfigurationForm);

    ClientUiReplica *replica = m_replica.data();
    // start is left only on the replica's unregistered or registered signal.
    start->addTransition(replica, &ClientUiReplica::unregistered, registration);
    start->addTransition(replica, &ClientUiReplica::registered, registered);
    registration->addTransition(replica, &ClientUiReplica::authorized, registered);
    // Each verdict leaves registered for the question and stores its code; triggered fires before
    // the target states are entered, so questionTitle reads the new code.
    const auto verdict = [this, registered, waitNewRegistrationAccept](void (ClientUiReplica::*signal)(), int code) {
        QSignalTransition *transition = registered->addTransition(m_replica.data(), signal, waitNewRegistrationAccept);
        connect(transition, &QSignalTransition::triggered, this, [this, code] { m_reasonCode = code; });
    };
    verdict(&ClientUiReplica::deviceRemoved, KestrelonStatus::DeviceRemoved);
    verdict(&ClientUiReplica::deviceUnlinked, KestrelonStatus::DeviceUnlinked);
    verdict(&ClientUiReplica::deviceDoesNotExists, KestrelonStatus::DeviceNotExists);
    // An unpaid device leaves registered, and with it full screen, for the configuration window
    // until the replica reports authorized.
    registered->addTransition(replica, &ClientUiReplica::deviceDoesNotPaid, waitReauthorization);
    configuration->addTransition(configurationForm, &ConfigurationForm::enterfullScreenClicked, fullScreen);
    fullScreen->addTransition(fullScreenForm, &FullScreenForm::exitFullScreenClicked, configuration);
    waitReauthorization->addTransition(replica, &ClientUiReplica::authorized, configuration);
    // Accepting leaves either child of waitNewRegistrationAccept for registration.
    waitNewRegistrationAccept->addTransition(this, &UIController::acceptNewRegistration, registration);
    m_showQuestion->addTransition(this, &UIController::rejectNewRegistration, showConfiguration);
    // After a rejection, the next restored signal asks the question again.
    showConfiguration->addTransition(this, &UIController::restored, m_showQuestion);

    machine->start();
    // The silence measured by checkRemoteNode counts from here until the first status list.
    m_lastStatusTime.start();
}

QStringList UIController::activeStates() const
{
    QStringList names;
    // Names come in creation order, not in the order the states were entered.
    for (QState *state : m_states) {
        if (m_stateMachine && m_stateMachine->configuration().contains(state))
            names.append(state->objectName());
    }
    return names;
}

void UIController::stateEntered() { UI_LOG_INFO(QStringLiteral("Entered: ") + sender()->objectName()); }

void UIController::stateExited() { UI_LOG_INFO(QStringLiteral("Exited: ") + sender()->objectName()); }

void UIController::updateStatus(KestrelonStatus::StatusList statuses)
{
    // A status list that arrived proves the link to the client and the window's loop.
    Supervision::checkIn(Supervision::Part::UserInterface);
    m_lastStatusTime.restart();
    m_statuses = statuses;
    // An empty list leaves no reason, so the code becomes 0.
    m_reasonCode = statuses.list.isEmpty() ? 0 : statuses.top().code;
    emit statusChanged(statuses);
}

void UIController::showRegistrationForm() { showWindow(m_registrationWindow); }

void UIController::showConfigurationForm() { showWindow(m_configurationWindow); }

void UIController::showFullSreenForm() { showWindow(m_fullScreenWindow); }

void UIController::showWindow(const QSharedPointer<WindowTrayMinimize> &window)
{
    // The new window takes the old one's position before the old one hides; showing the current
    // window again hides nothing.
    if (m_currentWindow && m_currentWindow != window) {
        window->move(m_currentWindow->pos());
        m_currentWindow->hide();
    }
    m_currentWindow = window;
    if (isMinimized())
        presentWhileMinimized(window.data());
    else
        presentWindow(window.data());
    remoteCall("notifyStatus()");
}

void UIController::presentWindow(WindowTrayMinimize *window)
{
    if (window == m_fullScreenWindow.data()) {
        // Signage PCs often run X without a window manager, and then nobody honours the full-screen request:
        // the window would stay at its last size. Covering the screen first does no harm where one does.
        QScreen *screen = QGuiApplication::screenAt(window->geometry().center());
        // Falls back to the primary screen; with no screen at all, only the full-screen request is
        // made.
        if (!screen)
            screen = QGuiApplication::primaryScreen();
        if (screen)
            window->setGeometry(screen->geometry());
        window->showFullScreen();
    } else
        window->showNormal();
    window->raise();
    window->activateWindow();
    // The window's focus proxy passes this focus to its form.
    window->setFocus();
}

void UIController::presentWhileMinimized(WindowTrayMinimize *) {}

void UIController::showNewRegistrationMB()
{
    // The call is queued, so the machine may have left the question state before it runs.
    if (!m_stateMachine->configuration().contains(m_showQuestion))
        return;
    // When minimised, no dialog is shown: the rejection leads to showConfiguration, and restoring
    // asks again.
    if (isMinimized()) {
        emit rejectNewRegistration();
        return;
    }
    CentredMessageBox box(QMessageBox::Question, questionTitle(m_reasonCode), QStringLiteral("Start new registartion?"),
                          QMessageBox::Yes | QMessageBox::No, m_currentWindow.data(),
                          Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    // No is the default, so Enter does not start a new registration.
    box.setDefaultButton(QMessageBox::No);
    box.centreOver(m_currentWindow.data());

    // The client may go quiet while the user thinks; that is no reason to restart.
    m_checkRemoteNode = false;
    if (box.exec() == QMessageBox::Yes)
        emit acceptNewRegistration();
    else
        emit rejectNewRegistration();
    m_checkRemoteNode = true;
    // The restart keeps time spent in the dialog out of the silence count.
    m_lastStatusTime.restart();
}

void UIController::checkRemoteNode()
{
    UI_LOG_INFO("Check remote node");
    // Installing updates may keep the client quiet longer, so it gets its own limit.
    const int allowedSilence = m_reasonCode == KestrelonStatus::InstallingUpdates
                                   ? m_settings.allowedSilenceInstallingMs
                                   : m_settings.allowedSilenceMs;
    if (m_checkRemoteNode && m_lastStatusTime.elapsed() > allowedSilence) {
        UI_LOG_INFO("Remote node seems to disconnected. Restart gui.");
        exitApplication(RemoteNodeLostExitCode);
    }
    // The check is rearmed whether or not an exit was requested.
    m_checkTimer.start(m_settings.remoteNodeCheckMs);
}

void UIController::periodicCheck() { checkRemoteNode(); }

void UIController::exitApplication(int code)
{
    // A hook in the settings, when set, replaces QCoreApplication::exit.
    if (m_settings.exitApplication)
        m_settings.exitApplication(code);
    else
        QCoreApplication::exit(code);
}

int UIController::methodIndex(const char *signature)
{
    const QByteArray key(signature);
    // Misses are cached too: an unknown signature stores -1 and is looked up once.
    auto found = m_methodIndexes.constFind(key);
    if (found != m_methodIndexes.constEnd())
        return found.value();
    const int index = m_replica->metaObject()->indexOfMethod(signature);
    m_methodIndexes.insert(key, index);
    return index;
}

void UIController::remoteCall(const char *signature)
{
    const int index = methodIndex(signature);
    // An unknown method is ignored silently; a direct invoke runs the replica's call at once on
    // this thread.
    if (index >= 0)
        m_replica->metaObject()->method(index).invoke(m_replica.data(), Qt::DirectConnection);
}

void UIController::remoteCall(const char *signature, bool argument)
{
    const int index = methodIndex(signature);
    // The same as the call without an argument, with the bool passed along.
    if (index >= 0)
        m_replica->metaObject()->method(index).invoke(m_replica.data(), Qt::DirectConnection, Q_ARG(bool, argument));
}
