/*
 * Runs the built program against a development server, with every XDG folder moved under one home
 * directory, so a test sees only what that program wrote. prepareScene() comes first: it makes the
 * folders, installs the library and stores the configuration that start() then lets the program
 * read. startRegistered() builds on start() by walking the PIN approval through `server`, which
 * must be set before either start. Afterwards deviceId names the device for command() and
 * setFrozen().
 */
#include "runningdevice.h"

#include "devserverprocess.h"
#include "httptestclient.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

RunningDevice::RunningDevice(const QString &home)
    : m_home(home), program(TestEnv::binDir() + QStringLiteral("/kestrelon"))
{}

// Reads the file anew on each call, so the result reflects what the program last saved.
KestrelonClientConfig RunningDevice::storedConfig() const
{
    KestrelonClientConfig config(configPath());
    config.load();
    return config;
}

bool RunningDevice::prepareScene(const QString &streamUrl, const std::function<void(KestrelonClientConfig &)> &adjust)
{
    // The lib folder sits under the data path; the tmp and runtime folders are the ones TMPDIR and
    // XDG_RUNTIME_DIR point to in start().
    for (const char *dir : {"/data/Kestrelon/lib", "/tmp", "/runtime"})
        QDir().mkpath(m_home + QLatin1String(dir));
    if (!TestEnv::installLibrary(dataPath() + QStringLiteral("/lib")))
        return false;
    // Loads what is already stored first, so other settings survive. `adjust` runs after the
    // camera fields are set and may override them.
    KestrelonClientConfig config(configPath());
    config.load();
    config.analyticsConfig.cameraType = AnalyticsConfig::IpCamera;
    config.analyticsConfig.streamUrl = streamUrl;
    if (adjust)
        adjust(config);
    config.save();
    return true;
}

QByteArray RunningDevice::configBytes() const
{
    QFile file(configPath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

int RunningDevice::logCount(const QString &text) const
{
    QFile log(dataPath() + QStringLiteral("/kestrelon.log"));
    // QString::count counts non-overlapping occurrences. A log that cannot be opened, for example
    // one not yet written, counts as 0.
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()).count(text) : 0;
}

void RunningDevice::start(const QString &logLevel)
{
    program.setEnvironment(QStringLiteral("XDG_DATA_HOME"), m_home + QStringLiteral("/data"));
    program.setEnvironment(QStringLiteral("TMPDIR"), m_home + QStringLiteral("/tmp"));
    program.setEnvironment(QStringLiteral("XDG_RUNTIME_DIR"), m_home + QStringLiteral("/runtime"));
    program.setEnvironment(QStringLiteral("XDG_CONFIG_HOME"), m_home + QStringLiteral("/config"));
    program.setEnvironment(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.setEnvironment(QStringLiteral("KESTRELON_LOG"), logLevel);
    // The server's protocol port is read here, so `server` must already be set.
    program.setEnvironment(QStringLiteral("KESTRELON_SERVER"),
                           QStringLiteral("127.0.0.1:") + QString::number(server->wsPort()));
    // A failing QVERIFY returns only from this function; startRegistered() goes on regardless.
    QVERIFY(program.start());
}

void RunningDevice::startRegistered(const QString &logLevel)
{
    start(logLevel);
    // A nonzero deviceId skips registration and only waits for the device to log in.
    if (deviceId == 0) {
        QString pin;
        // The assignment inside the condition keeps the PIN read last, so `pin` holds it once the
        // wait ends. Each try re-reads the stored configuration, for up to 30 s.
        QTRY_VERIFY_WITH_TIMEOUT(!(pin = storedConfig().PIN).isEmpty(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(server->api("GET", QStringLiteral("/api/pins"))
                                     .toObject()
                                     .value(QStringLiteral("pending"))
                                     .toArray()
                                     .contains(pin),
                                 30000);
        deviceId = server->approvePin(pin);
        QVERIFY(deviceId > 0);
    }
    QTRY_VERIFY_WITH_TIMEOUT(server->device(deviceId).value(QStringLiteral("connected")).toBool(), 30000);
}

bool RunningDevice::analyticsRunning() const
{
    const HttpReply reply = HttpTestClient::get(ApiPort, "/getStatus?format=json", 2000);
    const QJsonObject device = QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("device")).toObject();
    return device.value(QStringLiteral("status")).toString() == QLatin1String("OK");
}

QJsonObject RunningDevice::command(const QString &name, const QJsonObject &fields)
{
    return server->commandResult(deviceId, name, fields);
}

QString RunningDevice::errorText(const QJsonObject &result)
{
    // A result that is not an error comes back with a prefix and its full JSON, so a failed
    // comparison against an expected error message shows what was answered instead.
    if (result.value(QStringLiteral("type")).toString() != QLatin1String("Error"))
        return QStringLiteral("(no error) ") + QString::fromUtf8(QJsonDocument(result).toJson());
    return result.value(QStringLiteral("fields")).toObject().value(QStringLiteral("Error")).toString();
}

void RunningDevice::setFrozen(bool frozen)
{
    server->api("POST", QStringLiteral("/api/devices/%1/state").arg(deviceId),
                QJsonObject{{QStringLiteral("frozen"), frozen}});
}
