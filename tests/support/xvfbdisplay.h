#pragma once

#include <QImage>
#include <QRect>
#include <QString>

#include <memory>

class ProgramProcess;
class TiedProcess;

// A virtual X display (Xvfb) of its own for tests that run the real program with its windows, and the
// X tools to look at it: which windows are mapped where, and a screenshot of the whole screen.
class XvfbDisplay
{
public:
    XvfbDisplay();
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay &) = delete;
    XvfbDisplay &operator=(const XvfbDisplay &) = delete;

    // Starts Xvfb on a display it finds free; false (with Xvfb's words in the log) when it did not come up.
    bool start(int width = 1280, int height = 800);
    // ":<number>", for the DISPLAY variable.
    QString display() const { return m_display; }
    // The X tools these tests need (Xvfb, xwininfo, import, and `more`) that are not installed; empty when all are.
    static QStringList missingTools(const QStringList &more = {});
    // Makes the program show its windows on this display, through the X platform plugin.
    void showOn(ProgramProcess &program) const;
    // The build's program, to be started with its windows on this display, its data and temp folders under
    // `home`, logging at `logLevel`, against the development server's protocol port.
    std::unique_ptr<ProgramProcess> newProgram(const QString &home, quint16 serverPort, const QString &logLevel) const;

    struct Window
    {
        qulonglong id = 0;
        QString title;
        QRect geometry;
    };
    // Mapped top-level windows whose title is `title`.
    QList<Window> viewableWindows(const QString &title) const;
    QImage screenshot() const;
    // Presses and releases a key (an X key name such as "Escape") as a keyboard would: it goes to the window
    // that holds the X input focus, nothing is aimed at a window.
    bool pressKey(const QString &key) const;
    // A picture that is more than one flat colour: how many distinct colours it has.
    static int distinctColours(const QImage &image);

private:
    bool startServer(int width, int height);
    QString runTool(const QString &program, const QStringList &arguments) const;

    std::unique_ptr<TiedProcess> m_server;
    QString m_display;
};
