// The server's commands end to end: the real program with the real analytics library, commanded from the
// development server's control API, and the answers the server stored.
#include "clientharness.h"
#include "common/kestrelonclientconfig.h"
#include "core/kestrelonclient.h"
#include "devserverprocess.h"
#include "httptestclient.h"
#include "platform/platform.h"
#include "programprocess.h"
#include "runningdevice.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

namespace {

constexpr quint16 ApiPort = RunningDevice::ApiPort;
const QString Scene = QStringLiteral("sim://persons=3&seed=7&size=320x240");
const QString Forbidden = QStringLiteral("Forbidden. Activate this function in Kestrelon app by ticking \"Allow to "
                                         "send screen shots\" check box");
const QString Frozen = QStringLiteral("Device is frozen");
const QString NotStarted = QStringLiteral("Analytics has not yet started");
const QString Invalid = QStringLiteral("Configuration is invalid. Camera configuration was not applied.");

} // namespace

class TestClientCommands : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void commandsWithoutScreenshotConsent();
    void screenshotWithConsentAndWhileSwitchedOff();
    void autostartSettingFollowsTheOutcome();
    void answerTimes();
    void logReportWithoutSecrets();

private:
    void prepareHome(bool consent, bool switchedOff = false, const QString &url = Scene);

    std::unique_ptr<QTemporaryDir> m_home;
};

void TestClientCommands::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
}

void TestClientCommands::prepareHome(bool consent, bool switchedOff, const QString &url)
{
    const QString dataPath = m_home->path() + QStringLiteral("/data/Kestrelon");
    const QStringList dirs{dataPath + QStringLiteral("/lib"), m_home->path() + QStringLiteral("/tmp"),
                           m_home->path() + QStringLiteral("/runtime")};
    for (const QString &dir : dirs)
        QVERIFY(QDir().mkpath(dir));
    if (!QFile::exists(dataPath + QStringLiteral("/lib/") + Platform::libraryFileName()))
        QVERIFY(TestEnv::installLibrary(dataPath + QStringLiteral("/lib")));

    KestrelonClientConfig config(dataPath + QStringLiteral("/kestrelon.conf"));
    config.load();
    config.analyticsConfig.cameraType = AnalyticsConfig::IpCamera;
    config.analyticsConfig.streamUrl = url;
    config.analyticsConfig.allowSendExtraData = consent;
    config.analyticsSwitchedOff = switchedOff;
    config.save();
}

void TestClientCommands::commandsWithoutScreenshotConsent()
{
    prepareHome(false);
    DevServerProcess server;
    QVERIFY(server.start());
    RunningDevice device(m_home->path());
    device.server = &server;
    device.startRegistered();
    QTRY_VERIFY_WITH_TIMEOUT(device.analyticsRunning(), 30000);

    QCOMPARE(RunningDevice::errorText(device.command(QStringLiteral("Image"))), Forbidden);

    // The log report: versions, paths, the six system lines, the camera settings as JSON, the state, the log.
    const QJsonObject logcat = device.command(QStringLiteral("Logcat"));
    QCOMPARE(logcat.value(QStringLiteral("type")).toString(), QStringLiteral("Response"));
    const QStringList lines =
        logcat.value(QStringLiteral("fields")).toObject().value(QStringLiteral("log")).toString().split('\n');
    const QStringList heads{QStringLiteral("Application version: 1.4.1"),
                            QStringLiteral("Library version: "),
                            QStringLiteral("Application data path: ") + device.dataPath(),
                            QStringLiteral("Application install path: ") + TestEnv::binDir() +
                                QStringLiteral("/kestrelon"),
                            QStringLiteral("Arch: "),
                            QStringLiteral("Kernel type: linux"),
                            QStringLiteral("Kernel version: "),
                            QStringLiteral("Pretty product name: "),
                            QStringLiteral("Product type: "),
                            QStringLiteral("Product version: ")};
    QVERIFY2(lines.size() > heads.size() + 3, qPrintable(lines.join('\n')));
    for (int i = 0; i < heads.size(); ++i)
        QVERIFY2(lines.at(i).startsWith(heads.at(i)), qPrintable(lines.at(i)));
    const int state = lines.indexOf(QRegularExpression(QStringLiteral("^State: .*$")));
    QVERIFY2(state > heads.size(), qPrintable(lines.join('\n')));
    QCOMPARE(lines.at(state), QStringLiteral("State: OK"));
    const QJsonObject json =
        QJsonDocument::fromJson(lines.mid(heads.size(), state - heads.size()).join('\n').toUtf8()).object();
    QCOMPARE(json.value(QStringLiteral("StreamUrl")).toString(), Scene);
    QVERIFY2(lines.at(state + 1).startsWith(QStringLiteral("[")), qPrintable(lines.at(state + 1)));

    // A stream camera is offered as the IP-Camera entry and is the current one.
    const QJsonObject settings = device.command(QStringLiteral("Settings"));
    QCOMPARE(settings.value(QStringLiteral("type")).toString(), QStringLiteral("Response"));
    const QJsonObject fields = settings.value(QStringLiteral("fields")).toObject();
    const QJsonObject ipCamera{
        {QStringLiteral("name"), QStringLiteral("IP-Camera")},
        {QStringLiteral("id"), 2147483647},
        {QStringLiteral("res"), QJsonArray{QJsonObject{{QStringLiteral("w"), 640}, {QStringLiteral("h"), 480}}}}};
    QVERIFY2(fields.value(QStringLiteral("Cams")).toArray().contains(ipCamera),
             QJsonDocument(fields).toJson().constData());
    QCOMPARE(fields.value(QStringLiteral("Current")).toObject(), (QJsonObject{{QStringLiteral("camId"), 2147483647},
                                                                              {QStringLiteral("w"), 640},
                                                                              {QStringLiteral("h"), 480},
                                                                              {QStringLiteral("rot"), 0}}));

    // A USB mode that no camera offers is refused and nothing is stored.
    const QByteArray before = device.configBytes();
    const QJsonObject invalidUsb{{QStringLiteral("CameraType"), 3},
                                 {QStringLiteral("CameraWidth"), 640},
                                 {QStringLiteral("CameraHeight"), 480},
                                 {QStringLiteral("CameraRotation"), 1}};
    QCOMPARE(RunningDevice::errorText(device.command(QStringLiteral("Config"), invalidUsb)), Invalid);
    QCOMPARE(device.configBytes(), before);

    // Restart while analytics runs: the worker gets the stored configuration again, the program stays.
    const int restartsBefore = device.logCount(QStringLiteral("AnalyticsDesktop::restart("));
    const qint64 pid = device.program.pid();
    QCOMPARE(device.command(QStringLiteral("Restart")).value(QStringLiteral("type")).toString(),
             QStringLiteral("Response"));
    QTRY_COMPARE_WITH_TIMEOUT(device.logCount(QStringLiteral("AnalyticsDesktop::restart(")), restartsBefore + 2, 10000);
    QVERIFY(device.program.isRunning());
    QCOMPARE(device.program.taggedProcesses(), QList<qint64>{pid});

    // A valid camera is stored and the analytics start again with it.
    const int startsBefore = device.logCount(QStringLiteral("Start Analytics"));
    const QJsonObject ipRotated{{QStringLiteral("CameraType"), 2147483647},
                                {QStringLiteral("CameraWidth"), 640},
                                {QStringLiteral("CameraHeight"), 480},
                                {QStringLiteral("CameraRotation"), 3}};
    const QJsonObject applied = device.command(QStringLiteral("Config"), ipRotated);
    QCOMPARE(applied.value(QStringLiteral("type")).toString(), QStringLiteral("Response"));
    QJsonObject appliedFields = applied.value(QStringLiteral("fields")).toObject();
    appliedFields.remove(QStringLiteral("answerMs")); // the server's own measure
    QCOMPARE(appliedFields, QJsonObject());
    QCOMPARE(device.storedConfig().analyticsConfig.cameraRotation, 3);
    QCOMPARE(device.storedConfig().analyticsConfig.cameraType, int(AnalyticsConfig::IpCamera));
    QTRY_VERIFY_WITH_TIMEOUT(device.logCount(QStringLiteral("Start Analytics")) > startsBefore, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(device.analyticsRunning(), 30000);

    // Frozen: every refusable command is refused with the frozen text; the configuration stays.
    device.setFrozen(true);
    QTRY_VERIFY_WITH_TIMEOUT(RunningDevice::errorText(device.command(QStringLiteral("Image"))) == Frozen, 10000);
    for (const QString &name : {QStringLiteral("Settings"), QStringLiteral("Restart")})
        QCOMPARE(RunningDevice::errorText(device.command(name)), Frozen);
    const QByteArray frozenConfig = device.configBytes();
    QCOMPARE(RunningDevice::errorText(device.command(QStringLiteral("Config"), ipRotated)), Frozen);
    QCOMPARE(device.configBytes(), frozenConfig);
    QCOMPARE(device.command(QStringLiteral("Logcat")).value(QStringLiteral("type")).toString(),
             QStringLiteral("Response"));
    device.program.killAll();
}

void TestClientCommands::screenshotWithConsentAndWhileSwitchedOff()
{
    prepareHome(true);
    DevServerProcess server;
    QVERIFY(server.start());
    {
        RunningDevice device(m_home->path());
        device.server = &server;
        device.startRegistered();
        QTRY_VERIFY_WITH_TIMEOUT(device.analyticsRunning(), 30000);

        // The frame size is learnt from the camera checks, so the first few pictures after a start may be
        // scaled to the configured size; the scene's own size follows, made smaller as faces are blurred.
        const auto screenshotSize = [&] {
            const QJsonObject image = device.command(QStringLiteral("Image"));
            if (image.value(QStringLiteral("type")).toString() != QLatin1String("Response"))
                return QSize();
            const QString file =
                image.value(QStringLiteral("fields")).toObject().value(QStringLiteral("imageFile")).toString();
            return QImage(server.dataDir() + QStringLiteral("/screenshots/") + file, "JPEG").size();
        };
        QTRY_COMPARE_WITH_TIMEOUT(screenshotSize(), QSize(160, 120), 15000);
        device.program.killAll();

        // The same device, switched off by its user: frozen still answers first, then not started.
        prepareHome(true, true);
        RunningDevice again(m_home->path());
        again.server = &server;
        again.deviceId = device.deviceId;
        again.setFrozen(true);
        again.startRegistered();
        QTRY_COMPARE_WITH_TIMEOUT(RunningDevice::errorText(again.command(QStringLiteral("Image"))), Frozen, 10000);
        again.setFrozen(false);
        QTRY_COMPARE_WITH_TIMEOUT(RunningDevice::errorText(again.command(QStringLiteral("Image"))), NotStarted, 10000);
        for (const QString &name : {QStringLiteral("Settings"), QStringLiteral("Restart")})
            QCOMPARE(RunningDevice::errorText(again.command(name)), NotStarted);
        QCOMPARE(RunningDevice::errorText(
                     again.command(QStringLiteral("Config"), QJsonObject{{QStringLiteral("CameraType"), 2147483647},
                                                                         {QStringLiteral("CameraWidth"), 640},
                                                                         {QStringLiteral("CameraHeight"), 480},
                                                                         {QStringLiteral("CameraRotation"), 0}})),
                 NotStarted);
        again.program.killAll();
    }
}

void TestClientCommands::autostartSettingFollowsTheOutcome()
{
    // The client in this process; its autostart entry goes below this test's XDG_CONFIG_HOME.
    const QString folder =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart");
    QDir(folder).removeRecursively();
    QVERIFY(QDir().mkpath(QFileInfo(folder).absolutePath()));
    QFile blocker(folder);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    ClientHarness h;
    QVERIFY(h.startServer());
    ClientHarness::writeConfig();
    h.startClient();
    KestrelonClient *client = h.client();
    QVERIFY(client->getConfig()->autostart);

    // Nothing can be written where a file blocks the folder: the stored choice says off.
    client->receiveAutostart(true);
    QTRY_VERIFY_WITH_TIMEOUT(!client->getConfig()->autostart, 5000);
    KestrelonClientConfig stored(QString{});
    stored.load();
    QVERIFY(!stored.autostart);

    QVERIFY(QFile::remove(folder));
    client->receiveAutostart(true);
    QTRY_VERIFY_WITH_TIMEOUT(client->getConfig()->autostart, 5000);
    QVERIFY(QFile::exists(folder + QStringLiteral("/Kestrelon.desktop")));
    client->receiveAutostart(false);
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(folder + QStringLiteral("/Kestrelon.desktop")), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(!client->getConfig()->autostart, 5000);
}

void TestClientCommands::answerTimes()
{
    // A measurement, not a check: run with KESTRELON_MEASURE=1 to print the medians.
    if (qEnvironmentVariableIsEmpty("KESTRELON_MEASURE"))
        QSKIP("set KESTRELON_MEASURE=1 to measure answer times");
    prepareHome(true);
    DevServerProcess server;
    QVERIFY(server.start());
    RunningDevice device(m_home->path());
    device.server = &server;
    device.startRegistered(QStringLiteral("W"));
    // Ready when a screenshot comes back: analytics run (asked of the server, not of the local API port,
    // which another program on this machine may hold).
    const auto ready = [&device] {
        return device.command(QStringLiteral("Image")).value(QStringLiteral("type")).toString() ==
               QLatin1String("Response");
    };
    QTRY_VERIFY_WITH_TIMEOUT(ready(), 30000);

    const QJsonObject camera{{QStringLiteral("CameraType"), 2147483647},
                             {QStringLiteral("CameraWidth"), 640},
                             {QStringLiteral("CameraHeight"), 480},
                             {QStringLiteral("CameraRotation"), 0}};
    const auto answerMs = [](const QJsonObject &result) {
        return result.value(QStringLiteral("fields")).toObject().value(QStringLiteral("answerMs")).toDouble(-1);
    };
    const auto report = [](const QString &name, QList<double> times) {
        std::sort(times.begin(), times.end());
        qInfo("answer time %-8s median %.2f ms (min %.2f, max %.2f, n=%d)", qPrintable(name),
              (times.at(times.size() / 2 - 1) + times.at(times.size() / 2)) / 2, times.first(), times.last(),
              int(times.size()));
    };
    const QList<QPair<QString, QJsonObject>> commands{{QStringLiteral("Image"), {}},
                                                      {QStringLiteral("Logcat"), {}},
                                                      {QStringLiteral("Settings"), {}},
                                                      {QStringLiteral("Config"), camera},
                                                      {QStringLiteral("Restart"), {}}};
    for (const auto &command : commands) {
        QList<double> times;
        for (int i = 0; i < 20; ++i) {
            // Config and Restart restart the analytics; each round starts from running analytics.
            QTRY_VERIFY_WITH_TIMEOUT(ready(), 30000);
            const QJsonObject result = device.command(command.first, command.second);
            QVERIFY2(answerMs(result) >= 0 && result.value(QStringLiteral("type")).toString() == "Response",
                     QJsonDocument(result).toJson().constData());
            times.append(answerMs(result));
        }
        report(command.first, times);
    }
    QList<double> freeze;
    QList<double> unfreeze;
    for (int i = 0; i < 20; ++i) {
        freeze.append(answerMs(device.command(QStringLiteral("Freeze"))));
        unfreeze.append(answerMs(device.command(QStringLiteral("Unfreeze"))));
    }
    report(QStringLiteral("Freeze"), freeze);
    report(QStringLiteral("Unfreeze"), unfreeze);
    device.program.killAll();
}

void TestClientCommands::logReportWithoutSecrets()
{
    // A camera whose login is in its URL, in a home folder that names its user; nothing answers at the camera.
    prepareHome(false, false, QStringLiteral("rtsp://u:secret@127.0.0.1:9/live"));
    DevServerProcess server;
    QVERIFY(server.start());
    RunningDevice device(m_home->path());
    device.server = &server;
    device.program.setEnvironment(QStringLiteral("HOME"), m_home->path());
    device.startRegistered();

    const QJsonObject logcat = device.command(QStringLiteral("Logcat"));
    QCOMPARE(logcat.value(QStringLiteral("type")).toString(), QStringLiteral("Response"));
    const QString report = logcat.value(QStringLiteral("fields")).toObject().value(QStringLiteral("log")).toString();
    QVERIFY2(report.contains(QStringLiteral("rtsp://u:***@127.0.0.1:9/live")), qPrintable(report));
    QVERIFY2(report.contains(QStringLiteral("Application data path: ~/data/Kestrelon\n")), qPrintable(report));
    QVERIFY2(!report.contains(QStringLiteral("secret")), qPrintable(report));
    QVERIFY2(!report.contains(m_home->path()), qPrintable(report));
    QCOMPARE(device.logCount(QStringLiteral("secret")), 0);
    device.program.killAll();
}

QTEST_GUILESS_MAIN(TestClientCommands)
#include "tst_clientcommands.moc"
