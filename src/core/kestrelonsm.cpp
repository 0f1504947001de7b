/*
 * Builds the client's QStateMachine around a KestrelonClientBase. The constructor creates the
 * state tree, wires client signals as transitions, binds client slots to state entry and exit, and
 * then hooks status publishing, in that order, before it starts the machine. Each state made with
 * a code stores a Status in a dynamic property. statuses(), activeStateNames() and summary() match
 * the machine's configuration against m_allStates to report what is active.
 */
#include "core/kestrelonsm.h"

#include "common/logger.h"
#include "core/kestrelonclientbase.h"

#include <QSignalTransition>
#include <QState>
#include <QStateMachine>
#include <QVariant>

using namespace KestrelonStatus;

namespace {
const char *const StatusProperty = "status";
}

// connectActions must come before connectStatusCollection because Qt calls slots in connection
// order. Starting last means every connection exists before any state is entered.
KestrelonSM::KestrelonSM(KestrelonClientBase *client) : m_machine(new QStateMachine), m_client(client)
{
    createStates();
    addTransitions();
    connectActions();
    connectStatusCollection();
    m_machine->start();
}

// Deleting the running machine emits no exit signals, so no client slot runs from here.
KestrelonSM::~KestrelonSM() = default;

// A code below zero leaves the state without a status property, so statuses() skips it. Every
// state goes into m_allStates in creation order, which is why parents are created before their
// children.
QState *KestrelonSM::makeState(QState *parent, const QString &name, int code, int priority)
{
    auto *state = new QState(parent);
    state->setObjectName(name);
    if (code >= 0)
        state->setProperty(StatusProperty, QVariant::fromValue(makeStatus(code, priority)));
    m_allStates.append(state);
    return state;
}

void KestrelonSM::createStates()
{
    // Parallel: clientState and sessionStaete are active together, each with its own chain of
    // active children.
    m_kestrelonState = new QState(QState::ParallelStates, m_machine.data());
    m_kestrelonState->setObjectName(QStringLiteral("kestrelonState"));
    m_allStates.append(m_kestrelonState);

    m_clientState = makeState(m_kestrelonState, QStringLiteral("clientState"));
    // transportLoading and transportError get no object name, so their log lines and
    // activeStateNames entries are empty; summary() supplies the names itself.
    m_transportLoading = makeState(m_clientState, QString(), NoConnection, 5);
    m_transportError = makeState(m_clientState, QString(), TransportLibraryError, 6);
    m_loadingConfig = makeState(m_clientState, QStringLiteral("loadingConfig"), NoConnection, 5);
    m_reconnection = makeState(m_clientState, QStringLiteral("reconnection"), Connecting, 5);
    m_imitateDelay = makeState(m_clientState, QStringLiteral("imitateDelay"), Connecting, 5);
    m_waitReconnection = makeState(m_clientState, QStringLiteral("waitReconnection"), NoConnection, 5);
    // connected carries UnknownError at priority 0 and stays active under each of its children, so
    // its status is listed beside the child's ConnectionOk.
    m_connected = makeState(m_clientState, QStringLiteral("connected"), UnknownError, 0);
    m_registrationCheking = makeState(m_connected, QStringLiteral("registrationCheking"), ConnectionOk, 1);
    m_registration = makeState(m_connected, QStringLiteral("registration"), ConnectionOk, 1);
    m_authorization = makeState(m_connected, QStringLiteral("authorization"), ConnectionOk, 1);
    m_authorized = makeState(m_connected, QStringLiteral("authorized"), ConnectionOk, 1);
    m_connected->setInitialState(m_registrationCheking);
    m_deviceRemoved = makeState(m_clientState, QStringLiteral("deviceRemoved"), DeviceRemoved, 5);
    m_deviceUnlinked = makeState(m_clientState, QStringLiteral("deviceUnlinked"), DeviceUnlinked, 5);
    m_deviceNotPaid = makeState(m_clientState, QStringLiteral("deviceNotPaid"), DeviceNotPaid, 5);
    m_deviceNotExists = makeState(m_clientState, QStringLiteral("deviceNotExists"), DeviceNotExists, 5);
    m_authError = makeState(m_clientState, QStringLiteral("authError"), AuthorizationError, 5);
    m_restart = makeState(m_clientState, QStringLiteral("restart"), InstallingUpdates, 5);
    m_clientState->setInitialState(m_transportLoading);

    m_sessionStaete = makeState(m_kestrelonState, QStringLiteral("sessionStaete"));
    m_sessionUnauthorized = makeState(m_sessionStaete, QStringLiteral("sessionUnauthorized"), NotAuthorized, 0);
    m_sessionAuthorized = makeState(m_sessionStaete, QStringLiteral("sessionAuthorized"), SessionOk, 0);
    // freezeCheking, unfrozen, analyticsState and analyticsWork carry no status; while they are
    // active, only their descendants' statuses appear.
    m_freezeCheking = makeState(m_sessionAuthorized, QStringLiteral("freezeCheking"));
    m_frozen = makeState(m_sessionAuthorized, QStringLiteral("frozen"), DeviceFrozen, 1);
    m_unfrozen = makeState(m_sessionAuthorized, QStringLiteral("unfrozen"));
    m_analyticsState = makeState(m_unfrozen, QStringLiteral("analyticsState"));
    m_analyticsWork = makeState(m_analyticsState, QStringLiteral("analyticsWork"));
    m_analyticsStarting = makeState(m_analyticsWork, QStringLiteral("analyticsStarting"), AnalyticsStarting, 3);
    m_waitForStart = makeState(m_analyticsWork, QStringLiteral("waitForStart"), CameraProblem, 3);
    m_analyticsStarted = makeState(m_analyticsWork, QStringLiteral("analyticsStarted"), AnalyticsStarted, 3);
    m_cameraOk = makeState(m_analyticsStarted, QStringLiteral("cameraOk"), CameraOk, 4);
    m_cameraProblem = makeState(m_analyticsStarted, QStringLiteral("cameraProblem"), CameraProblem, 6);
    m_analyticsStarted->setInitialState(m_cameraOk);
    m_analyticsWaitRestart = makeState(m_analyticsWork, QStringLiteral("analyticsWaitRestart"), AnalyticsStarting, 3);
    m_analyticsWork->setInitialState(m_analyticsStarting);
    m_analyticsSwitchedOff =
        makeState(m_analyticsState, QStringLiteral("analyticsSwitchedOff"), KestrelonStatus::AnalyticsSwitchedOff, 2);
    m_libraryDoesNotLoaded = makeState(m_analyticsState, QStringLiteral("libraryDoesNotLoaded"), LibraryNotLoaded, 2);
    m_analyticsState->setInitialState(m_analyticsWork);
    // libraryDownloading is a sibling of analyticsState, so starting a download leaves every
    // analytics state.
    m_libraryDownloading = makeState(m_unfrozen, QStringLiteral("libraryDownloading"), DownloadingUpdates, 5);
    m_unfrozen->setInitialState(m_analyticsState);
    m_sessionAuthorized->setInitialState(m_freezeCheking);
    m_sessionStaete->setInitialState(m_sessionUnauthorized);

    // A child of the machine, not of kestrelonState, so reaching it leaves both regions and every
    // state in them.
    m_waitingRestartState = makeState(m_machine.data(), QStringLiteral("waitingRestartState"), Restarting, 6);
    m_machine->setInitialState(m_kestrelonState);
}

void KestrelonSM::addTransitions()
{
    using C = KestrelonClientBase;
    C *c = m_client.data();

    // Declared on the parallel root, so restartingApplication is taken from any configuration
    // inside it, and the exit actions of all active states, such as stopAnalytics and
    // connectedExited, run on the way.
    m_kestrelonState->addTransition(c, &C::restartingApplication, m_waitingRestartState);

    m_transportLoading->addTransition(c, &C::libraryUnloaded, m_transportError);
    m_transportLoading->addTransition(c, &C::libraryLoaded, m_loadingConfig);
    m_loadingConfig->addTransition(c, &C::configLoaded, m_reconnection);
    m_reconnection->addTransition(c, &C::connected, m_connected);
    m_reconnection->addTransition(c, &C::disconnected, m_imitateDelay);
    m_reconnection->addTransition(c, &C::reconnectionTimeout, m_imitateDelay);
    // A self-transition: reconnection is exited and re-entered, so connect() runs again.
    m_reconnection->addTransition(c, &C::forceReconnect, m_reconnection);
    m_imitateDelay->addTransition(c, &C::delayFinished, m_waitReconnection);
    m_imitateDelay->addTransition(c, &C::connected, m_connected);
    m_waitReconnection->addTransition(c, &C::reconnectionTimeout, m_reconnection);
    m_waitReconnection->addTransition(c, &C::forceReconnect, m_reconnection);

    // Transitions on the compound connected fire from whichever child is active, and leaving
    // connected runs connectedExited.
    m_connected->addTransition(c, &C::deviceHasBeenRemoved, m_deviceRemoved);
    m_connected->addTransition(c, &C::deviceHasBeenUnlinked, m_deviceUnlinked);
    m_connected->addTransition(c, &C::deviceDoesNotPaid, m_deviceNotPaid);
    m_connected->addTransition(c, &C::deviceDoesNotExists, m_deviceNotExists);
    m_connected->addTransition(c, &C::disconnected, m_reconnection);
    m_registrationCheking->addTransition(c, &C::registered, m_authorization);
    m_registrationCheking->addTransition(c, &C::unregistered, m_registration);
    m_registration->addTransition(c, &C::authorized, m_authorized);
    m_registration->addTransition(c, &C::unknownError, m_authError);
    m_authorization->addTransition(c, &C::authorized, m_authorized);
    m_authorization->addTransition(c, &C::unknownError, m_authError);

    // triggered fires after the source state is exited and before reconnection is entered, so the
    // registration slot runs before connect().
    QObject::connect(m_deviceRemoved->addTransition(c, &C::acceptNewRegistartion, m_reconnection),
                     &QSignalTransition::triggered, c, &C::registerRemovedDevice);
    QObject::connect(m_deviceNotExists->addTransition(c, &C::acceptNewRegistartion, m_reconnection),
                     &QSignalTransition::triggered, c, &C::registerRemovedDevice);
    QObject::connect(m_deviceUnlinked->addTransition(c, &C::acceptNewRegistartion, m_reconnection),
                     &QSignalTransition::triggered, c, &C::registerUnlinkedDevice);
    // Apart from the restart transition, these two states leave only on reauthorizationTimeout,
    // while the other device states leave only on acceptNewRegistartion.
    m_deviceNotPaid->addTransition(c, &C::reauthorizationTimeout, m_reconnection);
    m_authError->addTransition(c, &C::reauthorizationTimeout, m_reconnection);

    m_sessionUnauthorized->addTransition(c, &C::authorized, m_sessionAuthorized);
    m_sessionAuthorized->addTransition(c, &C::sessionUnathorized, m_sessionUnauthorized);
    m_freezeCheking->addTransition(c, &C::frozen, m_frozen);
    m_freezeCheking->addTransition(c, &C::unfrozen, m_unfrozen);
    m_frozen->addTransition(c, &C::unfrozen, m_unfrozen);
    m_unfrozen->addTransition(c, &C::frozen, m_frozen);
    // The active analytics states are exited innermost first before downloadAnalytics runs. For
    // example, from cameraOk the order is cameraOkExited, stopAnalytics twice, then
    // stopUpdateCheck.
    m_analyticsState->addTransition(c, &C::newVersionAvailable, m_libraryDownloading);
    // After a download error, analyticsState is re-entered at its initial states, so
    // startUpdateCheck and startAnalytics run again.
    m_libraryDownloading->addTransition(c, &C::downloadingError, m_analyticsState);
    // The target lies in the connection region; entering restart runs restartApplicationForUpdate.
    m_libraryDownloading->addTransition(c, &C::libraryDownloaded, m_restart);
    m_analyticsWork->addTransition(c, &C::analyticsSwitchedOff, m_analyticsSwitchedOff);
    m_analyticsWork->addTransition(c, &C::libraryUnloaded, m_libraryDoesNotLoaded);
    m_analyticsSwitchedOff->addTransition(c, &C::analyticsSwitchedOn, m_analyticsWork);
    m_libraryDoesNotLoaded->addTransition(c, &C::libraryLoaded, m_analyticsWork);
    m_analyticsStarting->addTransition(c, &C::analyticsStarted, m_analyticsStarted);
    // If analytics stops before it has started, waitForStart holds it until analyticsStartTimeout
    // or analyticsConfigChanged sends it back to analyticsStarting.
    m_analyticsStarting->addTransition(c, &C::analyticsStopped, m_waitForStart);
    m_waitForStart->addTransition(c, &C::analyticsStartTimeout, m_analyticsStarting);
    m_waitForStart->addTransition(c, &C::analyticsConfigChanged, m_analyticsStarting);
    // A config change while analytics runs leaves analyticsStarted, which calls stopAnalytics; the
    // next analyticsStopped, received in analyticsWaitRestart, starts it again.
    m_analyticsStarted->addTransition(c, &C::analyticsConfigChanged, m_analyticsWaitRestart);
    m_analyticsWaitRestart->addTransition(c, &C::analyticsStopped, m_analyticsStarting);
    m_cameraOk->addTransition(c, &C::cameraProblem, m_cameraProblem);
    m_cameraProblem->addTransition(c, &C::cameraOk, m_cameraOk);
}

void KestrelonSM::connectActions()
{
    using C = KestrelonClientBase;
    C *c = m_client.data();
    // These helpers bind a state's entered or exited signal to a client slot. The client is the
    // receiver, so the connection is dropped if the client is destroyed.
    const auto onEntry = [c](QState *state, void (C::*action)()) {
        QObject::connect(state, &QState::entered, c, action);
    };
    const auto onExit = [c](QState *state, void (C::*action)()) {
        QObject::connect(state, &QState::exited, c, action);
    };

    onEntry(m_transportLoading, &C::loadTransportLibrary);
    onEntry(m_loadingConfig, &C::loadConfig);
    onEntry(m_reconnection, &C::connect);
    onEntry(m_imitateDelay, &C::imitateDelay);
    onEntry(m_waitReconnection, &C::startWaitReconnectionTimer);
    onEntry(m_connected, &C::connectedEntered);
    onExit(m_connected, &C::connectedExited);
    onEntry(m_registrationCheking, &C::notifyRegistration);
    onEntry(m_registration, &C::registrationRequest);
    onEntry(m_authorization, &C::authorizationRequest);
    onEntry(m_deviceRemoved, &C::deviceHasBeenRemovedEntered);
    onEntry(m_deviceUnlinked, &C::deviceHasBeenUnlinkedEntered);
    onEntry(m_deviceNotPaid, &C::deviceDoesNotPaidEntered);
    onEntry(m_deviceNotExists, &C::deviceDoesNotExistsEntered);
    onEntry(m_authError, &C::authError);
    onEntry(m_restart, &C::restartApplicationForUpdate);
    onEntry(m_freezeCheking, &C::notifyFreeze);
    onEntry(m_unfrozen, &C::unfrozenEntered);
    onExit(m_unfrozen, &C::unfrozenExited);
    onEntry(m_analyticsState, &C::startUpdateCheck);
    onExit(m_analyticsState, &C::stopUpdateCheck);
    onEntry(m_libraryDownloading, &C::downloadAnalytics);
    // stopAnalytics is bound to the exit of both analyticsWork and analyticsStarted, so a
    // transition out of analyticsWork while analytics runs calls it twice.
    onExit(m_analyticsWork, &C::stopAnalytics);
    onEntry(m_analyticsSwitchedOff, &C::analyticsSwitchedOffEntered);
    onEntry(m_libraryDoesNotLoaded, &C::loadAnalyticsLibrary);
    onEntry(m_analyticsStarting, &C::startAnalytics);
    onEntry(m_waitForStart, &C::waitForAnalyticsStart);
    onExit(m_analyticsStarted, &C::stopAnalytics);
    onEntry(m_cameraOk, &C::cameraOkEntered);
    onExit(m_cameraOk, &C::cameraOkExited);
}

void KestrelonSM::connectStatusCollection()
{
    // After the client's entry action, so the list reflects the state just entered.
    for (QState *state : qAsConst(m_allStates)) {
        // Each entered state emits once, so a transition into connected and its initial
        // registrationCheking publishes two lists.
        QObject::connect(state, &QState::entered, this, [this] { emit stateChanged(statuses()); });
        QObject::connect(state, &QState::entered, this, &KestrelonSM::stateEntered);
        QObject::connect(state, &QState::exited, this, &KestrelonSM::stateExited);
    }
}

QList<Status> KestrelonSM::statuses() const
{
    // The machine adds a state to its configuration before it emits entered(), so the state being
    // entered is already part of the list. Tree order keeps the list stable between runs.
    const QSet<QAbstractState *> active = m_machine->configuration();
    QList<Status> result;
    for (QState *state : m_allStates) {
        if (!active.contains(state))
            continue;
        const QVariant status = state->property(StatusProperty);
        // States made without a code have no property; their invalid QVariant fails this type
        // check, so they add nothing.
        if (status.userType() == qMetaTypeId<Status>())
            result.append(status.value<Status>());
    }
    return result;
}

// Unnamed states such as transportLoading and transportError appear as empty strings, and compound
// states such as kestrelonState are listed alongside their children.
QStringList KestrelonSM::activeStateNames() const
{
    const QSet<QAbstractState *> active = m_machine->configuration();
    QStringList names;
    for (QState *state : m_allStates) {
        if (active.contains(state))
            names.append(state->objectName());
    }
    return names;
}

KestrelonSM::Summary KestrelonSM::summary() const
{
    const QSet<QAbstractState *> active = m_machine->configuration();
    Summary summary;
    // The first two states carry no object name (their log lines show none), so they are named here.
    const QList<QPair<QState *, QString>> connectionStates{
        {m_transportLoading, QStringLiteral("transportLoading")},
        {m_transportError, QStringLiteral("transportError")},
        {m_waitingRestartState, m_waitingRestartState->objectName()}};
    for (const auto &state : connectionStates) {
        if (active.contains(state.first))
            summary.connection = state.second;
    }
    // Only direct children of clientState are checked, so while authorized is active the
    // connection reads "connected". A named child overrides the first loop, which therefore
    // decides only for the unnamed states and the restart state.
    for (QAbstractState *state : m_clientState->findChildren<QAbstractState *>(QString(), Qt::FindDirectChildrenOnly)) {
        if (active.contains(state) && !state->objectName().isEmpty())
            summary.connection = state->objectName();
    }
    // These states exclude each other, so at most one name is set. The session stays empty while
    // waitingRestartState is active.
    for (QState *state : {m_sessionUnauthorized, m_freezeCheking, m_frozen, m_unfrozen}) {
        if (active.contains(state))
            summary.session = state->objectName();
    }
    // True in cameraOk and cameraProblem alike, since both are children of analyticsStarted.
    summary.analyticsRunning = active.contains(m_analyticsStarted);
    summary.cameraOk = active.contains(m_cameraOk);
    return summary;
}

// sender() is the state that emitted entered; unnamed states log an empty name.
void KestrelonSM::stateEntered()
{
    LOG_DEBUG_HERE(QStringLiteral("Entered: ") + (sender() ? sender()->objectName() : QString()));
}

void KestrelonSM::stateExited()
{
    LOG_DEBUG_HERE(QStringLiteral("Exited: ") + (sender() ? sender()->objectName() : QString()));
}
