// The real program's configuration window under Xvfb, against the development server and the simulated scene:
// the live picture in its true colours in the configuration window and in the full-screen window.
#include "common/kestrelonclientconfig.h"
#include "devserverprocess.h"
#include "platform/platform.h"
#include "programprocess.h"
#include "testenv.h"
#include "xvfbdisplay.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {
const QString ConfigurationTitle = QStringLiteral("Kestrelon");
const QString FullScreenTitle = QStringLiteral("Form");
// No people: the frame is the scene's wall and, in its lower quarter, its floor, whose colour is known.
const QString Scene = QStringLiteral("sim://persons=0&seed=1");
// The floor in true colours. The library hands it out blue first as (50, 70, 90); a red-blue mix-up anywhere
// on the way would put that on screen instead.
const QColor Floor(90, 70, 50);

bool near(QRgb pixel, QColor colour, int tolerance)
{
    return qAbs(qRed(pixel) - colour.red()) <= tolerance && qAbs(qGreen(pixel) - colour.green()) <= tolerance &&
           qAbs(qBlue(pixel) - colour.blue()) <= tolerance;
}

// The share of the picture in that colour.
double share(const QImage &picture, QColor colour, int tolerance = 6)
{
    if (picture.isNull())
        return 0.0;
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    qint64 hits = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            hits += near(line[x], colour, tolerance) ? 1 : 0;
    }
    return double(hits) / double(qint64(image.width()) * image.height());
}
} // namespace

class TestConfigurationWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void liveWindowRoad();

private:
    ProgramProcess *newProgram();
    KestrelonClientConfig storedConfig() const;
    QImage windowPicture(const QString &title, XvfbDisplay::Window *window = nullptr) const;
    bool waitForFloor(const QString &title, bool shown, QImage &picture, int timeoutMs = 30000);
    void keep(const QImage &picture, const QString &name) const;

    QTemporaryDir m_home;
    QString m_dataPath;
    XvfbDisplay m_display;
    DevServerProcess m_server;
    std::vector<std::unique_ptr<ProgramProcess>> m_programs;
};

void TestConfigurationWindow::initTestCase()
{
    for (const char *tool : {"Xvfb", "xwininfo", "import"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty())
            QFAIL(qPrintable(QStringLiteral("%1 is needed: scripts/setup.sh --tests").arg(QString::fromLatin1(tool))));
    }
    QVERIFY(m_home.isValid());
    QVERIFY(m_display.start());
    QVERIFY(m_server.start());

    m_dataPath = m_home.path() + QStringLiteral("/data/Kestrelon");
    QVERIFY(QDir().mkpath(m_dataPath + QStringLiteral("/lib")));
    QVERIFY(QDir().mkpath(m_home.path() + QStringLiteral("/tmp")));
    QVERIFY(QFile::copy(TestEnv::libDir() + QLatin1Char('/') + Platform::libraryFileName(),
                        m_dataPath + QStringLiteral("/lib/") + Platform::libraryFileName()));
    KestrelonClientConfig config(m_dataPath + QStringLiteral("/kestrelon.conf"));
    config.analyticsConfig.cameraType = AnalyticsConfig::IpCamera;
    config.analyticsConfig.streamUrl = Scene;
    // The owner agreed to screenshots, so the server may ask for one.
    config.analyticsConfig.allowSendExtraData = true;
    config.save();
}

void TestConfigurationWindow::cleanupTestCase()
{
    for (auto &program : m_programs)
        program->killAll();
}

ProgramProcess *TestConfigurationWindow::newProgram()
{
    auto program = std::make_unique<ProgramProcess>(TestEnv::binDir() + QStringLiteral("/kestrelon"));
    program->setEnvironment(QStringLiteral("XDG_DATA_HOME"), m_home.path() + QStringLiteral("/data"));
    program->setEnvironment(QStringLiteral("TMPDIR"), m_home.path() + QStringLiteral("/tmp"));
    program->setEnvironment(QStringLiteral("DISPLAY"), m_display.display());
    program->setEnvironment(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    program->setEnvironment(QStringLiteral("KESTRELON_LOG"), QStringLiteral("D"));
    program->setEnvironment(QStringLiteral("KESTRELON_SERVER"),
                            QStringLiteral("127.0.0.1:") + QString::number(m_server.wsPort()));
    // As in the window road test: X caches kept to the end, and the X keyboard library's unterminated strndup.
    program->setEnvironment(QStringLiteral("ASAN_OPTIONS"), qEnvironmentVariable("ASAN_OPTIONS") +
                                                                QStringLiteral(":detect_leaks=0:intercept_strndup=0"));
    m_programs.push_back(std::move(program));
    return m_programs.back().get();
}

KestrelonClientConfig TestConfigurationWindow::storedConfig() const
{
    KestrelonClientConfig config(m_dataPath + QStringLiteral("/kestrelon.conf"));
    config.load();
    return config;
}

QImage TestConfigurationWindow::windowPicture(const QString &title, XvfbDisplay::Window *window) const
{
    const QList<XvfbDisplay::Window> windows = m_display.viewableWindows(title);
    if (windows.size() != 1)
        return {};
    if (window)
        *window = windows.first();
    return m_display.screenshot().copy(windows.first().geometry);
}

// Waits until the window shows the scene's floor (the live picture) or, with `shown` false, no longer does.
bool TestConfigurationWindow::waitForFloor(const QString &title, bool shown, QImage &picture, int timeoutMs)
{
    return QTest::qWaitFor(
        [&] {
            picture = windowPicture(title);
            if (picture.isNull())
                return false;
            return shown ? share(picture, Floor) > 0.05 : share(picture, Floor) < 0.001;
        },
        timeoutMs);
}

void TestConfigurationWindow::keep(const QImage &picture, const QString &name) const
{
    const QString folder = qEnvironmentVariable("KESTRELON_SCREENSHOT_DIR");
    if (!folder.isEmpty())
        picture.save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

void TestConfigurationWindow::liveWindowRoad()
{
    ProgramProcess *program = newProgram();
    QVERIFY(program->start());

    // Registration: approve the PIN the server is waiting for.
    QString pin;
    QTRY_VERIFY_WITH_TIMEOUT(!(pin = storedConfig().PIN).isEmpty(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(m_server.api("GET", QStringLiteral("/api/pins"))
                                 .toObject()
                                 .value(QStringLiteral("pending"))
                                 .toArray()
                                 .contains(pin),
                             30000);
    const qint64 id = m_server.approvePin(pin);
    QVERIFY(id > 0);

    // The configuration window shows the live picture, floor in its true colours, not the logo.
    QImage picture;
    QVERIFY2(waitForFloor(ConfigurationTitle, true, picture, 60000), qPrintable(QString::fromUtf8(program->output())));
    keep(picture, QStringLiteral("configuration-live"));
    QVERIFY(share(picture, QColor(Floor.blue(), Floor.green(), Floor.red())) < 0.01);

    // Started with -f, the full-screen window shows the picture.
    program->killAll();
    ProgramProcess *fullScreen = newProgram();
    QVERIFY(fullScreen->start({QStringLiteral("-f")}));
    QVERIFY(waitForFloor(FullScreenTitle, true, picture, 60000));
    keep(picture, QStringLiteral("full-screen"));
    fullScreen->killAll();
}

QTEST_MAIN(TestConfigurationWindow)
#include "tst_configurationwindow.moc"
