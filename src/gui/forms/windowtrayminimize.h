#pragma once

#include <QMainWindow>

// A top-level window of the UI controller: no minimise or maximise buttons, since the controller hides
// windows to the tray itself. Reports when the window system minimises or restores it anyway (a desktop
// without a tray keeps minimised windows in its task bar).
class WindowTrayMinimize : public QMainWindow
{
    Q_OBJECT
    Q_DISABLE_COPY(WindowTrayMinimize)

public:
    explicit WindowTrayMinimize(QWidget *form, QWidget *parent = nullptr);
    ~WindowTrayMinimize() override;

    // On its first show the window takes the size its form asks for, at least `size`: the form's size hint
    // costs a layout of all its widgets, which a window that may never be shown need not pay at start.
    void sizeToFormOnFirstShow(const QSize &size);
    void setVisible(bool visible) override;

signals:
    void minimizedBySystem();
    void restoredBySystem();

protected:
    bool event(QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QSize m_firstShowSize;
};
