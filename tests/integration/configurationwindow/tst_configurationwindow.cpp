// The real program's configuration window under Xvfb, against the development server and the simulated scene:
// the live picture in its true colours in the configuration window, in the screenshot the server asks for and in
// the full-screen window; settings applied in a configuration form reach the stored configuration and the picture;
// analytics switched off shows the logo and the status; Escape leaves full screen.
//
// The edits are made in a configuration form of this test's own, linked to the running program the way the
// program's window is, because keys and clicks sent into another process's window would hang on its layout.
// What the program's own window shows is checked on the screen.
#include "common/kestrelonclientconfig.h"
#include "common/paths.h"
#include "devserverprocess.h"
#include "gui/configuration/configurationform.h"
#include "gui/widgets/inlinelabelcombobox.h"
#include "gui/widgets/rotationcontrolwidget.h"
#include "platform/platform.h"
#include "programprocess.h"
#include "testenv.h"
#include "xvfbdisplay.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QPushButton>
#include <QRemoteObjectNode>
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
// Status texts that are errors are written in this red.
const QColor ErrorRed(0xe8, 0x3a, 0x3a);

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

// Where the floor is, as the mean height of its pixels over the picture's height (0 top, 1 bottom); -1 without it.
double floorHeight(const QImage &picture)
{
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    qint64 hits = 0;
    double sum = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            if (near(line[x], Floor, 6)) {
                ++hits;
                sum += y;
            }
        }
    }
    return hits == 0 ? -1.0 : sum / double(hits) / double(image.height());
}
} // namespace

class TestConfigurationWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void livePictureAfterApproval();
    void screenshotForTheServer();
    void rotationApplied();
    void analyticsSwitchedOff();
    void fullScreenAndEscape();

private:
    ProgramProcess *newProgram();
    KestrelonClientConfig storedConfig() const;
    QImage windowPicture(const QString &title, XvfbDisplay::Window *window = nullptr) const;
    bool waitForFloor(const QString &title, bool shown, QImage &picture, int timeoutMs = 30000);
    void keep(const QImage &picture, const QString &name) const;
    // A configuration form of this test's own on the running program's remote objects.
    ConfigurationForm *linkedForm();
    template<typename T>
    T *formChild(const char *name)
    {
        T *found = linkedForm()->findChild<T *>(QString::fromLatin1(name));
        if (!found)
            qFatal("the configuration form has no %s", name);
        return found;
    }
    int logCount(const QByteArray &line) const { return int(m_program->output().count(line)); }

    QTemporaryDir m_home;
    QString m_dataPath;
    XvfbDisplay m_display;
    DevServerProcess m_server;
    std::vector<std::unique_ptr<ProgramProcess>> m_programs;
    ProgramProcess *m_program = nullptr;
    qint64 m_deviceId = 0;
    QRemoteObjectNode m_node;
    std::unique_ptr<ConfigurationForm> m_form;
};

void TestConfigurationWindow::initTestCase()
{
    const QStringList missing = XvfbDisplay::missingTools({QStringLiteral("xdotool")});
    if (!missing.isEmpty())
        QFAIL(qPrintable(missing.join(QStringLiteral(", ")) + QStringLiteral(" needed: scripts/setup.sh --tests")));
    QVERIFY(m_home.isValid());
    // The program and this test's form find the link between them in the same private folder.
    const QString runtime = m_home.path() + QStringLiteral("/runtime");
    QVERIFY(QDir().mkpath(runtime));
    QVERIFY(QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    qputenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit());
    QVERIFY(m_display.start());
    QVERIFY(m_server.start());

    m_dataPath = m_home.path() + QStringLiteral("/data/Kestrelon");
    QVERIFY(QDir().mkpath(m_dataPath + QStringLiteral("/lib")));
    QVERIFY(QDir().mkpath(m_home.path() + QStringLiteral("/tmp")));
    QVERIFY(TestEnv::installLibrary(m_dataPath + QStringLiteral("/lib")));
    KestrelonClientConfig config(m_dataPath + QStringLiteral("/kestrelon.conf"));
    config.analyticsConfig.cameraType = AnalyticsConfig::IpCamera;
    config.analyticsConfig.streamUrl = Scene;
    // The owner agreed to screenshots, so the server may ask for one.
    config.analyticsConfig.allowSendExtraData = true;
    config.save();
}

void TestConfigurationWindow::cleanupTestCase()
{
    m_form.reset();
    for (auto &program : m_programs)
        program->killAll();
}

ProgramProcess *TestConfigurationWindow::newProgram()
{
    m_programs.push_back(m_display.newProgram(m_home.path(), m_server.wsPort(), QStringLiteral("D")));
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

ConfigurationForm *TestConfigurationWindow::linkedForm()
{
    if (!m_form) {
        if (!m_node.connectToNode(QUrl(Paths::remoteObjectsUrl())))
            qFatal("cannot reach the program's remote objects at %s", qPrintable(Paths::remoteObjectsUrl()));
        m_form = std::make_unique<ConfigurationForm>(&m_node);
        m_form->show();
    }
    return m_form.get();
}

void TestConfigurationWindow::livePictureAfterApproval()
{
    m_program = newProgram();
    QVERIFY(m_program->start());

    // Registration: approve the PIN the server is waiting for.
    QString pin;
    QTRY_VERIFY_WITH_TIMEOUT(!(pin = storedConfig().PIN).isEmpty(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(m_server.api("GET", QStringLiteral("/api/pins"))
                                 .toObject()
                                 .value(QStringLiteral("pending"))
                                 .toArray()
                                 .contains(pin),
                             30000);
    m_deviceId = m_server.approvePin(pin);
    QVERIFY(m_deviceId > 0);

    // The configuration window shows the live picture, floor in its true colours, not the logo.
    QImage picture;
    QVERIFY2(waitForFloor(ConfigurationTitle, true, picture, 60000),
             qPrintable(QString::fromUtf8(m_program->output())));
    keep(picture, QStringLiteral("configuration-live"));
    QVERIFY(share(picture, QColor(Floor.blue(), Floor.green(), Floor.red())) < 0.01);
    QVERIFY(floorHeight(picture) > 0.5);
}

void TestConfigurationWindow::screenshotForTheServer()
{
    QVERIFY(m_deviceId > 0);
    // The first pictures after a start may still be the configured size's stand-in; ask until the scene comes.
    QImage screenshot;
    QJsonObject result;
    QVERIFY2(
        QTest::qWaitFor(
            [&] {
                result = m_server.commandResult(m_deviceId, QStringLiteral("Image"));
                const QString file =
                    result.value(QStringLiteral("fields")).toObject().value(QStringLiteral("imageFile")).toString();
                screenshot = QImage(m_server.dataDir() + QStringLiteral("/screenshots/") + file, "JPEG");
                return share(screenshot, Floor, 8) > 0.05;
            },
            30000),
        qPrintable(QString::fromUtf8(QJsonDocument(result).toJson())));
    keep(screenshot, QStringLiteral("server-screenshot"));
    QVERIFY(share(screenshot, QColor(Floor.blue(), Floor.green(), Floor.red()), 8) < 0.01);
}

void TestConfigurationWindow::rotationApplied()
{
    auto *rotation = formChild<RotationControlWidget>("rotationControl")->comboBox();
    auto *apply = formChild<QPushButton>("applyButton");
    // Loaded from the program: the device's name is known then.
    QTRY_VERIFY_WITH_TIMEOUT(!formChild<QLabel>("deviceLabel")->text().isEmpty(), 10000);
    QCOMPARE(rotation->currentIndex(), 0);
    QVERIFY(!apply->isEnabled());
    const int restartsBefore = logCount("Entered: analyticsWaitRestart");

    rotation->setFocus();
    QTest::keyClick(rotation, Qt::Key_End);
    QCOMPARE(rotation->currentIndex(), 3);
    QVERIFY(apply->isEnabled());
    QTest::mouseClick(apply, Qt::LeftButton);
    QVERIFY(!apply->isEnabled());

    QTRY_COMPARE_WITH_TIMEOUT(storedConfig().analyticsConfig.cameraRotation, 3, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(logCount("Entered: analyticsWaitRestart") > restartsBefore, 10000);
    // The program's own window shows the scene upside down: the floor at the top.
    QImage picture;
    QVERIFY(QTest::qWaitFor(
        [&] {
            picture = windowPicture(ConfigurationTitle);
            return share(picture, Floor) > 0.05 && floorHeight(picture) < 0.5;
        },
        30000));
    keep(picture, QStringLiteral("configuration-rotated"));
}

void TestConfigurationWindow::analyticsSwitchedOff()
{
    auto *analytics = formChild<QCheckBox>("analyticsStartCheckBox");
    QVERIFY(analytics->isChecked());
    QTest::mouseClick(analytics, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(storedConfig().analyticsSwitchedOff, 10000);

    // The program's window: the logo in place of the picture, and the status in red.
    QImage picture;
    QVERIFY(waitForFloor(ConfigurationTitle, false, picture));
    // Counted in pixels, not as a share of a window whose size follows its settings: the red text covers a few
    // hundred.
    QTRY_VERIFY_WITH_TIMEOUT(
        share(picture = windowPicture(ConfigurationTitle), ErrorRed, 24) * picture.width() * picture.height() > 150,
        10000);
    keep(picture, QStringLiteral("configuration-switched-off"));

    QVERIFY2(QTest::qWaitFor([&] { return analytics->isEnabled() && !analytics->isChecked(); }, 10000),
             qPrintable(QStringLiteral("analytics box enabled %1, checked %2; the program said:\n")
                            .arg(analytics->isEnabled())
                            .arg(analytics->isChecked()) +
                        QString::fromUtf8(m_program->output().right(3000))));
    QTest::mouseClick(analytics, Qt::LeftButton);
    QVERIFY2(QTest::qWaitFor([&] { return !storedConfig().analyticsSwitchedOff; }, 10000),
             m_program->output().right(3000).constData());
    QVERIFY(waitForFloor(ConfigurationTitle, true, picture));
}

void TestConfigurationWindow::fullScreenAndEscape()
{
    // Started with -f, the full-screen window covers the screen (there is no window manager here to do it)
    // and shows the picture.
    m_form.reset();
    m_program->killAll();
    m_program = newProgram();
    QVERIFY(m_program->start({QStringLiteral("-f")}));
    QImage picture;
    QVERIFY(waitForFloor(FullScreenTitle, true, picture, 60000));
    keep(picture, QStringLiteral("full-screen"));
    XvfbDisplay::Window window;
    windowPicture(FullScreenTitle, &window);
    QCOMPARE(window.geometry.size(), m_display.screenshot().size());

    // Escape from the keyboard, with no click first: the configuration window comes back with the picture.
    QVERIFY(m_display.pressKey(QStringLiteral("Escape")));
    QTRY_VERIFY_WITH_TIMEOUT(m_display.viewableWindows(FullScreenTitle).isEmpty(), 10000);
    QVERIFY(waitForFloor(ConfigurationTitle, true, picture));
}

QTEST_MAIN(TestConfigurationWindow)
#include "tst_configurationwindow.moc"
