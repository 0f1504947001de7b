#pragma once

#include "common/kestrelonstatus.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QStringList>
#include <QVector>

class KestrelonClientBase;
class QState;
class QStateMachine;

// The client's life as one hierarchical, partly parallel machine: the connection region and the session
// region side by side, and a single waiting state for a restart. Every transition is a client signal;
// entering and leaving states calls client slots. After every entry the statuses of the active states are
// published with stateChanged().
class KestrelonSM : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(KestrelonSM)

public:
    explicit KestrelonSM(KestrelonClientBase *client);
    ~KestrelonSM() override;

    // Statuses of the active states, in the order of the state tree.
    QList<KestrelonStatus::Status> statuses() const;
    // Object names of the active atomic and compound states, for logs and tests.
    QStringList activeStateNames() const;

    // What monitoring reports of the machine: the active state of the connection region (the waiting state
    // during a restart) and the innermost active state of the session region, by state name.
    struct Summary
    {
        QString connection;
        QString session;
        bool analyticsRunning = false;
        bool cameraOk = false;
    };
    Summary summary() const;

signals:
    void stateChanged(QList<KestrelonStatus::Status> statuses);

public slots:
    void stateEntered();
    void stateExited();

private:
    void createStates();
    void addTransitions();
    void connectActions();
    void connectStatusCollection();
    QState *makeState(QState *parent, const QString &name, int code = -1, int priority = 0);

    QSharedPointer<QStateMachine> m_machine;
    QPointer<KestrelonClientBase> m_client;
    // Every state in tree order (parents before children, siblings in creation order).
    QVector<QState *> m_allStates;

    QState *m_kestrelonState = nullptr;
    QState *m_clientState = nullptr;
    QState *m_transportLoading = nullptr;
    QState *m_transportError = nullptr;
    QState *m_loadingConfig = nullptr;
    QState *m_reconnection = nullptr;
    QState *m_imitateDelay = nullptr;
    QState *m_waitReconnection = nullptr;
    QState *m_connected = nullptr;
    QState *m_registrationCheking = nullptr;
    QState *m_registration = nullptr;
    QState *m_authorization = nullptr;
    QState *m_authorized = nullptr;
    QState *m_deviceRemoved = nullptr;
    QState *m_deviceUnlinked = nullptr;
    QState *m_deviceNotPaid = nullptr;
    QState *m_deviceNotExists = nullptr;
    QState *m_authError = nullptr;
    QState *m_restart = nullptr;
    QState *m_sessionStaete = nullptr;
    QState *m_sessionUnauthorized = nullptr;
    QState *m_sessionAuthorized = nullptr;
    QState *m_freezeCheking = nullptr;
    QState *m_frozen = nullptr;
    QState *m_unfrozen = nullptr;
    QState *m_analyticsState = nullptr;
    QState *m_analyticsWork = nullptr;
    QState *m_analyticsStarting = nullptr;
    QState *m_waitForStart = nullptr;
    QState *m_analyticsStarted = nullptr;
    QState *m_cameraOk = nullptr;
    QState *m_cameraProblem = nullptr;
    QState *m_analyticsWaitRestart = nullptr;
    QState *m_analyticsSwitchedOff = nullptr;
    QState *m_libraryDoesNotLoaded = nullptr;
    QState *m_libraryDownloading = nullptr;
    QState *m_waitingRestartState = nullptr;
};
