#pragma once

#include "gui/uicontroller/uicontroller.h"

#include <QSystemTrayIcon>

class QMenu;
class QTcpServer;

// The desktop UI controller: a tray icon with Restore and Quit, windows that close into the tray, and a
// listener on the loopback address through which a second start of the program brings this one to the
// front. Where the desktop has no tray, a closed window is minimised to the task bar instead, so that the
// program never ends up out of reach.
class UIControllerDesktop : public UIController
{
    Q_OBJECT
    Q_DISABLE_COPY(UIControllerDesktop)

public:
    explicit UIControllerDesktop(QSharedPointer<QRemoteObjectNode> node,
                                 const UIControllerSettings &settings = UIControllerSettings::fromApplication());
    ~UIControllerDesktop() override;

    QSystemTrayIcon *trayIcon() const { return m_trayIcon; }
    QMenu *trayMenu() const { return m_trayMenu.data(); }
    QTcpServer *listener() const { return m_listener; }
    // False where the desktop has no system tray; tests may choose.
    bool hasTray() const { return m_hasTray; }
    void setHasTray(bool hasTray) { m_hasTray = hasTray; }

public slots:
    bool isMinimized() const override;
    virtual void checkServerListener();
    void minimizeToTray();
    void restoreFromTray();
    // The desktop session ends (the session manager asks for our data): windows may close, the program quits.
    void endSession();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void presentWhileMinimized(WindowTrayMinimize *window) override;
    void periodicCheck() override;

private:
    void acceptInstance();
    void listen();

    bool m_minimized = false;
    bool m_sessionEnding = false;
    // The user minimised or restored in this GUI: its own flag is the newest.
    bool m_minimizedHere = false;
    bool m_hasTray = false;
    QTcpServer *m_listener = nullptr;
    QSystemTrayIcon *m_trayIcon = nullptr;
    QSharedPointer<QMenu> m_trayMenu;
};
