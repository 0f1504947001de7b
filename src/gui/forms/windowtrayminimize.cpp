/*
 * Wraps a form as a main window's central widget and strips the minimise and maximise buttons.
 * Polishing is held back while the window is hidden. The first visible show can grow the window to
 * a requested minimum. Window-state changes are reported only when the minimised flag actually
 * flips.
 */
#include "gui/forms/windowtrayminimize.h"

#include <QEvent>
#include <QWindowStateChangeEvent>

WindowTrayMinimize::WindowTrayMinimize(QWidget *form, QWidget *parent) : QMainWindow(parent)
{
    // CustomizeWindowHint turns off the default title bar hints; only then does the window system
    // honour the removal of the two buttons.
    setWindowFlags((windowFlags() | Qt::CustomizeWindowHint) & ~Qt::WindowMinimizeButtonHint &
                   ~Qt::WindowMaximizeButtonHint);
    setCentralWidget(form);
    setWindowTitle(form->windowTitle());
}

WindowTrayMinimize::~WindowTrayMinimize() = default;

bool WindowTrayMinimize::event(QEvent *event)
{
    // A hidden window and its form are polished when first shown, not at once: a form may build its widgets
    // only then.
    if (event->type() == QEvent::PolishRequest && !isVisible())
        return true;
    // Every other event, and a polish request on a visible window, takes the normal path.
    return QMainWindow::event(event);
}

void WindowTrayMinimize::sizeToFormOnFirstShow(const QSize &size) { m_firstShowSize = size; }

void WindowTrayMinimize::setVisible(bool visible)
{
    if (visible && m_firstShowSize.isValid()) {
        ensurePolished();
        // Sized to the form's hint but never below the request: a hint of 700x650 with 800x600
        // asked gives 800x650.
        resize(sizeHint().expandedTo(m_firstShowSize));
        // Cleared so that only the first show resizes; later shows keep whatever size the user
        // left.
        m_firstShowSize = QSize();
    }
    QMainWindow::setVisible(visible);
}

void WindowTrayMinimize::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange)
        return;
    // Comparing the old state with the new one emits each signal only on an actual change of the
    // minimised flag.
    const bool wasMinimized = static_cast<QWindowStateChangeEvent *>(event)->oldState() & Qt::WindowMinimized;
    if (isMinimized() && !wasMinimized)
        emit minimizedBySystem();
    else if (!isMinimized() && wasMinimized)
        emit restoredBySystem();
}
