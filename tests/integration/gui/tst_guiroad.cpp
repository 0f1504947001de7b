// The real program with its windows on a virtual X display: a new device shows the PIN the server
// received, the approved device shows the configuration window, and a second start brings the first
// one's window back.
#include "common/kestrelonclientconfig.h"
#include "devserverprocess.h"
#include "platform/platform.h"
#include "programprocess.h"
#include "testenv.h"
#include "xvfbdisplay.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {
const QString WindowTitle = QStringLiteral("Kestrelon");
} // namespace

class TestGuiRoad : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void registrationThenConfigurationThenSecondStart();

private:
    KestrelonClientConfig storedConfig() const;
    QString log() const;
    // The one viewable program window, once it has the given size class and shows a painted picture.
    bool waitForPaintedWindow(const QSize &size, XvfbDisplay::Window &window, QImage &picture, int timeoutMs);
    ProgramProcess *newProgram();

    QTemporaryDir m_home;
    QString m_dataPath;
    XvfbDisplay m_display;
    DevServerProcess m_server;
    std::vector<std::unique_ptr<ProgramProcess>> m_programs;
};

void TestGuiRoad::initTestCase()
{
    const QStringList missing = XvfbDisplay::missingTools();
    if (!missing.isEmpty())
        QFAIL(qPrintable(missing.join(QStringLiteral(", ")) + QStringLiteral(" needed: scripts/setup.sh --tests")));
    QVERIFY(m_home.isValid());
    QVERIFY(m_display.start());
    QVERIFY(m_server.start());

    m_dataPath = m_home.path() + QStringLiteral("/data/Kestrelon");
    QVERIFY(QDir().mkpath(m_dataPath + QStringLiteral("/lib")));
    QVERIFY(QDir().mkpath(m_home.path() + QStringLiteral("/tmp")));
    QVERIFY(TestEnv::installLibrary(m_dataPath + QStringLiteral("/lib")));
    KestrelonClientConfig config(m_dataPath + QStringLiteral("/kestrelon.conf"));
    config.analyticsConfig.cameraType = AnalyticsConfig::IpCamera;
    config.analyticsConfig.streamUrl = QStringLiteral("sim://persons=2&seed=5");
    config.save();
}

ProgramProcess *TestGuiRoad::newProgram()
{
    m_programs.push_back(m_display.newProgram(m_home.path(), m_server.wsPort(), QStringLiteral("V")));
    return m_programs.back().get();
}

KestrelonClientConfig TestGuiRoad::storedConfig() const
{
    KestrelonClientConfig config(m_dataPath + QStringLiteral("/kestrelon.conf"));
    config.load();
    return config;
}

QString TestGuiRoad::log() const
{
    QFile file(m_dataPath + QStringLiteral("/kestrelon.log"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

bool TestGuiRoad::waitForPaintedWindow(const QSize &size, XvfbDisplay::Window &window, QImage &picture, int timeoutMs)
{
    return QTest::qWaitFor(
        [&] {
            const QList<XvfbDisplay::Window> windows = m_display.viewableWindows(WindowTitle);
            if (windows.size() != 1 || (size.isValid() && windows.first().geometry.size() != size) ||
                (!size.isValid() && windows.first().geometry.size() == QSize(800, 450)))
                return false;
            window = windows.first();
            picture = m_display.screenshot().copy(window.geometry);
            // A blank window is one flat colour; a drawn one has gradients, text and icons.
            return XvfbDisplay::distinctColours(picture) > 50;
        },
        timeoutMs);
}

void TestGuiRoad::registrationThenConfigurationThenSecondStart()
{
    ProgramProcess *first = newProgram();
    QVERIFY(first->start());

    // The registration window, painted, with the PIN the server is waiting for.
    XvfbDisplay::Window window;
    QImage picture;
    QVERIFY2(waitForPaintedWindow(QSize(800, 450), window, picture, 60000), first->output().constData());
    const QString screenshots = qEnvironmentVariable("KESTRELON_SCREENSHOT_DIR");
    if (!screenshots.isEmpty())
        picture.save(screenshots + QStringLiteral("/registration.png"));
    QString pin;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            const QJsonArray pending =
                m_server.api("GET", QStringLiteral("/api/pins")).toObject().value(QStringLiteral("pending")).toArray();
            pin = pending.isEmpty() ? QString() : pending.first().toString();
            return !pin.isEmpty();
        }(),
        30000);
    QTRY_VERIFY_WITH_TIMEOUT(log().contains(QStringLiteral("Registration form shows PIN ") + pin), 10000);
    QCOMPARE(storedConfig().PIN, pin);

    // Approved through the control API: the configuration window takes the registration window's place.
    QVERIFY(m_server.approvePin(pin) != 0);
    QVERIFY2(waitForPaintedWindow(QSize(), window, picture, 30000), qPrintable(log().right(3000)));
    if (!screenshots.isEmpty())
        picture.save(screenshots + QStringLiteral("/configuration.png"));
    QVERIFY(log().contains(QStringLiteral("Entered: configuration")));

    // Closed, the window goes to the task bar (no tray on this display); a second start brings it back and
    // ends at once with 0.
    QVERIFY(!storedConfig().minimize);
    const QString close = TestEnv::sourceDir() + QStringLiteral("/tests/integration/gui/xclose.py");
    QProcess closer;
    closer.start(QStringLiteral("python3"), {close, m_display.display(), QString::number(window.id)});
    QVERIFY(closer.waitForFinished(10000));
    QCOMPARE(closer.exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(storedConfig().minimize, 10000);

    ProgramProcess *second = newProgram();
    QVERIFY(second->start());
    QVERIFY(second->waitForFinished(15000));
    QCOMPARE(second->exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!storedConfig().minimize, 10000);
    QVERIFY(waitForPaintedWindow(QSize(), window, picture, 10000));
    QVERIFY(first->isRunning());

    for (auto &program : m_programs)
        program->killAll();
}

QTEST_GUILESS_MAIN(TestGuiRoad)
#include "tst_guiroad.moc"
