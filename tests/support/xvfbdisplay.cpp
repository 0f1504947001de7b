/*
 * Owns one Xvfb server and drives the X tools against its display. start() tries up to three
 * servers, each told to pick its own display number and print it. Only a server that printed a
 * number and is still running is kept. Its ":N" display is then used by every tool call, by
 * showOn() and by newProgram(). Window lookup parses xwininfo's list of root children and asks
 * xwininfo again, for each match, whether the window is viewable. Screenshots come from import as
 * PNG on standard output.
 */
#include "xvfbdisplay.h"

#include "programprocess.h"
#include "testenv.h"
#include "tiedprocess.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTest>

XvfbDisplay::XvfbDisplay() = default;

XvfbDisplay::~XvfbDisplay()
{
    if (m_server) {
        // Sends SIGTERM, then waits up to 5 s for the server to end.
        m_server->terminate();
        m_server->waitForFinished(5000);
    }
}

bool XvfbDisplay::start(int width, int height)
{
    // A server that fails while it sets itself up says so before it gives a number; another one is tried.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (startServer(width, height))
            return true;
    }
    return false;
}

bool XvfbDisplay::startServer(int width, int height)
{
    // Xvfb picks a free display itself (it takes the lock atomically) and writes the number only once it accepts
    // connections. Choosing a number here by looking at /tmp raced with servers starting or quitting on it:
    // a display could be handed out whose server was already going away.
    auto server = std::make_unique<TiedProcess>();
    // The number arrives on standard output (descriptor 1). The screen has a depth of 24 bits, and
    // -nolisten tcp leaves only local connections.
    server->start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                           QStringLiteral("0"), QStringLiteral("%1x%2x24").arg(width).arg(height),
                                           QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    if (!server->waitForStarted(5000)) {
        qWarning("Xvfb could not be started: %s", qPrintable(server->errorString()));
        return false;
    }
    QByteArray number;
    const bool answered = QTest::qWaitFor(
        [&] {
            number += server->readAllStandardOutput();
            // Stops waiting at the first newline or when the server exits, and waits at most 30 s.
            return number.contains('\n') || server->state() != QProcess::Running;
        },
        30000);
    bool isNumber = false;
    number.trimmed().toInt(&isNumber);
    // A server that timed out, printed no integer, or quit after printing is discarded here;
    // dropping its QProcess ends the process.
    if (!answered || !isNumber || server->state() != QProcess::Running) {
        qWarning("Xvfb did not come up: %s", server->readAllStandardError().constData());
        return false;
    }
    m_display = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
    // m_server is assigned only here, so it never holds a server that failed these checks.
    m_server = std::move(server);
    return true;
}

QString XvfbDisplay::runTool(const QString &program, const QStringList &arguments) const
{
    QProcess tool;
    tool.start(program, QStringList{QStringLiteral("-display"), m_display} + arguments);
    // Gives empty output when the tool did not finish within 10 s, which includes a tool that
    // could not start.
    if (!tool.waitForFinished(10000))
        return {};
    return QString::fromUtf8(tool.readAllStandardOutput());
}

QStringList XvfbDisplay::missingTools(const QStringList &more)
{
    QStringList missing;
    for (const QString &tool :
         QStringList{QStringLiteral("Xvfb"), QStringLiteral("xwininfo"), QStringLiteral("import")} + more) {
        // Looked up on PATH only.
        if (QStandardPaths::findExecutable(tool).isEmpty())
            missing.append(tool);
    }
    return missing;
}

void XvfbDisplay::showOn(ProgramProcess &program) const
{
    program.setEnvironment(QStringLiteral("DISPLAY"), m_display);
    // xcb rather than the offscreen platform, so the windows really appear on this display.
    program.setEnvironment(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // The X libraries keep caches to the end; the exit codes are what these tests read. The X keyboard library
    // hands strndup a counted buffer without a terminator, which the sanitizer's strndup check reads past.
    program.setEnvironment(QStringLiteral("ASAN_OPTIONS"), qEnvironmentVariable("ASAN_OPTIONS") +
                                                               QStringLiteral(":detect_leaks=0:intercept_strndup=0"));
}

std::unique_ptr<ProgramProcess> XvfbDisplay::newProgram(const QString &home, quint16 serverPort,
                                                        const QString &logLevel) const
{
    auto program = std::make_unique<ProgramProcess>(TestEnv::binDir() + QStringLiteral("/kestrelon"));
    program->setEnvironment(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
    program->setEnvironment(QStringLiteral("TMPDIR"), home + QStringLiteral("/tmp"));
    showOn(*program);
    program->setEnvironment(QStringLiteral("KESTRELON_LOG"), logLevel);
    program->setEnvironment(QStringLiteral("KESTRELON_SERVER"),
                            QStringLiteral("127.0.0.1:") + QString::number(serverPort));
    return program;
}

bool XvfbDisplay::pressKey(const QString &key) const
{
    QProcess tool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // xdotool takes the display from DISPLAY, so the system environment is copied with only that
    // variable changed.
    environment.insert(QStringLiteral("DISPLAY"), m_display);
    tool.setProcessEnvironment(environment);
    tool.start(QStringLiteral("xdotool"), {QStringLiteral("key"), key});
    // True only when xdotool ran to its end within 10 s and exited with code 0.
    return tool.waitForFinished(10000) && tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

QList<XvfbDisplay::Window> XvfbDisplay::viewableWindows(const QString &title) const
{
    QList<Window> found;
    // "     0x200003 "Kestrelon": ("kestrelon" "kestrelon")  800x450+0+0  +0+0"
    const QRegularExpression line(QStringLiteral(
        "^\\s+(0x[0-9a-f]+) \"([^\"]*)\".*\\s(\\d+)x(\\d+)\\+(-?\\d+)\\+(-?\\d+)\\s+\\+(-?\\d+)\\+(-?\\d+)\\s*$"));
    const QStringList lines =
        runTool(QStringLiteral("xwininfo"), {QStringLiteral("-root"), QStringLiteral("-children")})
            .split(QLatin1Char('\n'));
    for (const QString &text : lines) {
        // For the sample line above, capture 1 is 0x200003 and capture 2 is Kestrelon. Captures 3
        // and 4 are 800 and 450, and captures 5 to 8 are the relative and absolute offsets.
        const QRegularExpressionMatch match = line.match(text);
        // Only an exact title match goes on to the second xwininfo call.
        if (!match.hasMatch() || match.captured(2) != title)
            continue;
        const QString id = match.captured(1);
        const QString info = runTool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id});
        if (!info.contains(QStringLiteral("Map State: IsViewable")))
            continue;
        Window window;
        // Drops the "0x" and reads the rest as hexadecimal, so 0x200003 becomes 2097155.
        window.id = id.mid(2).toULongLong(nullptr, 16);
        window.title = title;
        // The position comes from the absolute offsets, so "800x450+0+0  +0+0" gives QRect(0, 0,
        // 800, 450).
        window.geometry = QRect(match.captured(7).toInt(), match.captured(8).toInt(), match.captured(3).toInt(),
                                match.captured(4).toInt());
        found.append(window);
    }
    return found;
}

QImage XvfbDisplay::screenshot() const
{
    QProcess tool;
    tool.start(QStringLiteral("import"), {QStringLiteral("-display"), m_display, QStringLiteral("-window"),
                                          QStringLiteral("root"), QStringLiteral("png:-")});
    // Returns an empty image after a 20 s timeout. Output that is not a PNG also gives a null
    // image.
    if (!tool.waitForFinished(20000))
        return {};
    return QImage::fromData(tool.readAllStandardOutput(), "PNG");
}

int XvfbDisplay::distinctColours(const QImage &image)
{
    QSet<QRgb> colours;
    // Converted so that every pixel is one QRgb word.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    // Samples every second row and column, which is a quarter of the pixels. A 1280x800 shot gives
    // 640 x 400 = 256000 samples.
    for (int y = 0; y < rgb.height(); y += 2) {
        const auto *row = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); x += 2)
            colours.insert(row[x]);
    }
    return colours.size();
}
