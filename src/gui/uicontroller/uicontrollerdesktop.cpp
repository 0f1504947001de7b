#include "gui/uicontroller/uicontrollerdesktop.h"

#include "gui/forms/windowtrayminimize.h"
#include "gui/uicontroller/uilog.h"
#include "rep_clientui_replica.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QSessionManager>
#include <QTcpServer>
#include <QTcpSocket>

UIControllerDesktop::UIControllerDesktop(QSharedPointer<QRemoteObjectNode> node, const UIControllerSettings &settings)
    : UIController(std::move(node), settings),
      m_hasTray(QSystemTrayIcon::isSystemTrayAvailable()),
      m_listener(new QTcpServer(this)),
      m_trayIcon(new QSystemTrayIcon(this)),
      m_trayMenu(QSharedPointer<QMenu>::create())
{
    // Windows close into the tray; only Quit ends the program.
    QApplication::setQuitOnLastWindowClosed(false);
    connect(m_listener, &QTcpServer::newConnection, this, &UIControllerDesktop::acceptInstance);

    m_trayMenu->addAction(QStringLiteral("Restore"), this, &UIControllerDesktop::restoreFromTray);
    m_trayMenu->addAction(QStringLiteral("Quit"), this, [this] { exitApplication(0); });
    m_trayIcon->setIcon(QApplication::windowIcon());
    m_trayIcon->setToolTip(QApplication::applicationName());
    m_trayIcon->setContextMenu(m_trayMenu.data());
    connect(m_trayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
            restoreFromTray();
    });
    if (m_hasTray)
        m_trayIcon->show();

    for (WindowTrayMinimize *window :
         {m_registrationWindow.data(), m_configurationWindow.data(), m_fullScreenWindow.data()}) {
        window->installEventFilter(this);
        // Minimised by the window system (a task bar, or a desktop without a tray): the same as to the tray;
        // brought back from there: restored.
        connect(window, &WindowTrayMinimize::minimizedBySystem, this, [this] {
            if (!m_minimized)
                minimizeToTray();
        });
        connect(window, &WindowTrayMinimize::restoredBySystem, this, [this] {
            if (m_minimized)
                restoreFromTray();
        });
    }

    // The stored setting counts until the user minimises or restores here; after that a response is only the
    // late echo of one of our own requests and may be older than what the user did since.
    connect(m_replica.data(), &ClientUiReplica::minimizeResponse, this, [this](bool value) {
        if (!m_minimizedHere)
            m_minimized = value;
    });
    connect(this, &UIController::minimized, this, [this] { remoteCall("minimize(bool)", true); });
    connect(this, &UIController::restored, this, [this] { remoteCall("minimize(bool)", false); });
    remoteCall("notifyMinimize()");
    // Closing into the tray would make the session manager think we refuse to end, and hold up log-out.
    connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager &) { endSession(); });

    checkServerListener();
}

UIControllerDesktop::~UIControllerDesktop() { m_trayIcon->hide(); }

bool UIControllerDesktop::isMinimized() const { return m_minimized; }

void UIControllerDesktop::listen() { m_listener->listen(QHostAddress::LocalHost, m_settings.listenerPort); }

void UIControllerDesktop::checkServerListener()
{
    UI_LOG_INFO("Check server listener");
    if (!m_listener->isListening()) {
        UI_LOG_INFO("Server listener is failed. Try to restart");
        listen();
    }
    checkRemoteNode();
}

void UIControllerDesktop::periodicCheck() { checkServerListener(); }

void UIControllerDesktop::acceptInstance()
{
    while (QTcpSocket *socket = m_listener->nextPendingConnection()) {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        socket->disconnectFromHost();
    }
    restoreFromTray();
}

void UIControllerDesktop::minimizeToTray()
{
    m_minimized = true;
    m_minimizedHere = true;
    remoteCall("minimize(bool)", true);
    if (m_currentWindow) {
        if (m_hasTray)
            m_currentWindow->hide();
        else
            m_currentWindow->showMinimized();
    }
    emit minimized();
}

void UIControllerDesktop::restoreFromTray()
{
    m_minimized = false;
    m_minimizedHere = true;
    remoteCall("minimize(bool)", false);
    if (m_currentWindow)
        presentWindow(m_currentWindow.data());
    emit restored();
}

void UIControllerDesktop::presentWhileMinimized(WindowTrayMinimize *window)
{
    // Without a tray a hidden window could not be found again.
    if (!m_hasTray)
        window->showMinimized();
}

void UIControllerDesktop::endSession()
{
    if (m_sessionEnding)
        return;
    m_sessionEnding = true;
    UI_LOG_INFO("Session ends: quit");
    exitApplication(0);
}

bool UIControllerDesktop::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Close && !m_sessionEnding && qobject_cast<WindowTrayMinimize *>(watched)) {
        event->ignore();
        minimizeToTray();
        return true;
    }
    return UIController::eventFilter(watched, event);
}
