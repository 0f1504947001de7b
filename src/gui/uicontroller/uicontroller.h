#pragma once

#include "common/constants.h"
#include "common/kestrelonstatus.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSharedPointer>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <stdexcept>

class ClientUiReplica;
class ConfigurationForm;
class FullScreenForm;
class QRemoteObjectNode;
class QState;
class QStateMachine;
class QWidget;
class WindowTrayMinimize;

// The ClientUi replica did not become valid in time: there is no client to show.
class NodeNotAvailable : public std::runtime_error
{
public:
    explicit NodeNotAvailable(const std::string &what) : std::runtime_error(what) {}
};

// The UI controller's intervals and inputs; the defaults are the product's, tests pass shorter ones.
struct UIControllerSettings
{
    static constexpr int ReplicaWaitMs = 5000;
    static constexpr int RemoteNodeCheckMs = 10000;
    static constexpr int AllowedSilenceMs = 10000;
    static constexpr int AllowedSilenceInstallingMs = 30000;

    // The program's own command line ("-f" opens a registered device in full screen).
    static UIControllerSettings fromApplication();

    QStringList arguments;
    int replicaWaitMs = ReplicaWaitMs;
    int remoteNodeCheckMs = RemoteNodeCheckMs;
    int allowedSilenceMs = AllowedSilenceMs;
    int allowedSilenceInstallingMs = AllowedSilenceInstallingMs;
    quint16 listenerPort = Constants::singleInstancePort;
    // Ends the event loop with a code; tests watch the code instead.
    std::function<void(int)> exitApplication;
};

// Decides which window the user sees, from what the client reports through the ClientUi interface; asks
// whether to register again when the server dropped the device; restarts the program when the client
// stops sending statuses.
class UIController : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(UIController)

public:
    // End of the event loop when the client went silent: a restart marked as a failure.
    static constexpr int RemoteNodeLostExitCode = 0x20 | 0x7;

    explicit UIController(QSharedPointer<QRemoteObjectNode> node, const UIControllerSettings &settings);
    ~UIController() override;

    WindowTrayMinimize *registrationWindow() const { return m_registrationWindow.data(); }
    WindowTrayMinimize *configurationWindow() const { return m_configurationWindow.data(); }
    WindowTrayMinimize *fullScreenWindow() const { return m_fullScreenWindow.data(); }
    WindowTrayMinimize *currentWindow() const { return m_currentWindow.data(); }
    // Object names of the active states, outermost first.
    QStringList activeStates() const;
    int reasonCode() const { return m_reasonCode; }
    KestrelonStatus::StatusList lastStatuses() const { return m_statuses; }

public slots:
    virtual void checkRemoteNode();
    virtual bool isMinimized() const = 0;

signals:
    void minimized();
    void restored();
    void statusChanged(KestrelonStatus::StatusList statuses);
    void acceptNewRegistration();
    void rejectNewRegistration();

public slots:
    void stateEntered();
    void stateExited();
    void updateStatus(KestrelonStatus::StatusList statuses);
    void showRegistrationForm();
    void showConfigurationForm();
    void showFullSreenForm();
    void showNewRegistrationMB();

protected:
    // Calls a ClientUi slot by its signature ("notifyStatus()", "minimize(bool)"); fire and forget.
    void remoteCall(const char *signature);
    void remoteCall(const char *signature, bool argument);
    void exitApplication(int code);
    // Shows `window` the way it is meant to be seen: full screen or normal, in front, focused.
    void presentWindow(WindowTrayMinimize *window);
    // What to do with a window that becomes current while the GUI is minimised; by default nothing.
    virtual void presentWhileMinimized(WindowTrayMinimize *window);
    // The work of the periodic check; the desktop variant checks its listener first.
    virtual void periodicCheck();

    QSharedPointer<ClientUiReplica> m_replica;
    QSharedPointer<WindowTrayMinimize> m_registrationWindow;
    QSharedPointer<WindowTrayMinimize> m_configurationWindow;
    QSharedPointer<WindowTrayMinimize> m_fullScreenWindow;
    QSharedPointer<WindowTrayMinimize> m_currentWindow;
    UIControllerSettings m_settings;

private slots:
    void forceReconnectRequested();

private:
    void buildStateMachine(ConfigurationForm *configurationForm, FullScreenForm *fullScreenForm);
    void showWindow(const QSharedPointer<WindowTrayMinimize> &window);
    int methodIndex(const char *signature);

    QSharedPointer<QRemoteObjectNode> m_node;
    QElapsedTimer m_lastStatusTime;
    QSharedPointer<QStateMachine> m_stateMachine;
    QState *m_showQuestion = nullptr;
    QList<QState *> m_states;
    KestrelonStatus::StatusList m_statuses;
    int m_reasonCode = 0;
    bool m_checkRemoteNode = true;
    QTimer m_checkTimer;
    QHash<QByteArray, int> m_methodIndexes;
};
