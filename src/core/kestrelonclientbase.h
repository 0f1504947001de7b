/*
 * Declares the interface that KestrelonSM drives. Every signal here is an event that a signal
 * transition listens for, and every pure virtual slot is an entry or exit action connected to a
 * state. A signal moves the machine only while a state with a transition on it is active; emitted
 * at any other time it changes nothing. Subclasses implement the slots and emit the signals.
 */
#pragma once

#include <QObject>
#include <QString>

// The client controller as its state machine sees it: the signals that move the machine and the slots
// that its states and transitions call. Kept apart from KestrelonClient so the machine can be driven alone.
class KestrelonClientBase : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(KestrelonClientBase)

public:
    explicit KestrelonClientBase(QObject *parent = nullptr) : QObject(parent) {}
    ~KestrelonClientBase() override = default;

    // The slot connect() would otherwise hide QObject::connect inside every subclass.
    using QObject::connect;

signals:
    void deviceHasBeenRemoved();
    void deviceHasBeenUnlinked();
    void deviceDoesNotPaid();
    void deviceDoesNotExists();
    // From registration or authorization this leads to authError; the machine does not use the
    // string.
    void unknownError(QString error);
    void frozen();
    void unfrozen();
    void newVersionAvailable();
    // Taken from any state under the parallel root: both regions are left, running all their exit
    // actions, for the restart waiting state.
    void restartingApplication();
    void disconnected();
    void connected();
    void downloadingError();
    void libraryDownloaded();
    void analyticsStarted();
    void analyticsStopped();
    void libraryLoaded();
    void libraryUnloaded();
    void cameraOk();
    void cameraProblem();
    void configLoaded();
    void reconnectionTimeout();
    void reauthorizationTimeout();
    void registered();
    void unregistered();
    void authorized();
    void sessionUnathorized();
    void delayFinished();
    void analyticsSwitchedOff();
    void analyticsSwitchedOn();
    void analyticsStartTimeout();
    void analyticsConfigChanged();
    void forceReconnect();
    void acceptNewRegistartion();

public slots:
    virtual void loadTransportLibrary() = 0;
    virtual void loadConfig() = 0;
    // Entry action of reconnection; forceReconnect re-enters that state, so this runs again each
    // time.
    virtual void connect() = 0;
    virtual void imitateDelay() = 0;
    virtual void startWaitReconnectionTimer() = 0;
    virtual void connectedEntered() = 0;
    virtual void connectedExited() = 0;
    virtual void notifyRegistration() = 0;
    virtual void registrationRequest() = 0;
    virtual void authorizationRequest() = 0;
    virtual void deviceHasBeenRemovedEntered() = 0;
    virtual void deviceHasBeenUnlinkedEntered() = 0;
    virtual void deviceDoesNotPaidEntered() = 0;
    virtual void deviceDoesNotExistsEntered() = 0;
    virtual void authError() = 0;
    virtual void restartApplicationForUpdate() = 0;
    virtual void registerRemovedDevice() = 0;
    virtual void registerUnlinkedDevice() = 0;
    virtual void notifyFreeze() = 0;
    virtual void unfrozenEntered() = 0;
    virtual void unfrozenExited() = 0;
    // Entry and exit actions of analyticsState, so the check timer runs only while that state is
    // active; a download or a freeze stops it.
    virtual void startUpdateCheck() = 0;
    virtual void stopUpdateCheck() = 0;
    virtual void downloadAnalytics() = 0;
    // Bound to the exit of both analyticsWork and analyticsStarted, so one transition that leaves
    // both calls it twice.
    virtual void stopAnalytics() = 0;
    virtual void analyticsSwitchedOffEntered() = 0;
    virtual void loadAnalyticsLibrary() = 0;
    virtual void startAnalytics() = 0;
    virtual void waitForAnalyticsStart() = 0;
    virtual void cameraOkEntered() = 0;
    virtual void cameraOkExited() = 0;
};
