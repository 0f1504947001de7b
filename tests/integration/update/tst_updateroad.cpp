// The update road of the real program: the development server announces a new library whose signed archive
// it hosts over https; the program, with tinyproxy as its system proxy, downloads it, restarts with "-update",
// installs it, loads it and logs in again.
#include "archivesigning.h"
#include "common/kestrelonclientconfig.h"
#include "common/paths.h"
#include "devserverprocess.h"
#include "httptestclient.h"
#include "platform/platform.h"
#include "programprocess.h"
#include "testenv.h"
#include "tinyproxyprocess.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRemoteObjectNode>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include "rep_clientconfigurationform_replica.h"

namespace {
constexpr quint16 ApiPort = 8081;

QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}
} // namespace

class TestUpdateRoad : public QObject
{
    Q_OBJECT

private slots:
    void newLibraryThroughAProxyIsInstalledAndUsed();
};

void TestUpdateRoad::newLibraryThroughAProxyIsInstalledAndUsed()
{
    DevServerProcess server;
    QVERIFY(server.start());
    TinyproxyProcess proxy;
    QVERIFY(proxy.start());

    // The new library (reporting 1.11.0) packed by the script and published on the server.
    QTemporaryDir source;
    QFile model(source.filePath(QStringLiteral("model.bin")));
    QVERIFY(model.open(QIODevice::WriteOnly));
    model.write(QByteArray(2 * 1000 * 1000, 'm'));
    model.close();
    const QString archive = server.dataDir() + QStringLiteral("/downloads/libanalytics/analytics_1.11.0.zip");
    QProcess pack;
    pack.setProcessChannelMode(QProcess::ForwardedChannels);
    QStringList packArguments{TestEnv::sourceDir() + QStringLiteral("/scripts/pack-library.sh"),
                              QStringLiteral("--library"),
                              TestEnv::libDir() + QStringLiteral("/variants/next/") + Platform::libraryFileName(),
                              QStringLiteral("--data"),
                              source.path(),
                              QStringLiteral("--output"),
                              archive};
    // Signed as the maker would, for the version it is announced as.
    packArguments << ArchiveSigning::packArguments(QStringLiteral("1.11.0"));
    pack.start(QStringLiteral("bash"), packArguments);
    QVERIFY(pack.waitForFinished(60000) && pack.exitCode() == 0);
    const QString url = server.httpsUrl(QStringLiteral("/downloads/libanalytics/analytics_1.11.0.zip")).toString();
    server.api("PUT", QStringLiteral("/api/library"),
               {{QStringLiteral("version"), QStringLiteral("1.11.0")}, {QStringLiteral("url"), url}});

    // A device with the library of this build (1.10.0) and a simulated camera.
    QTemporaryDir home;
    const QString dataPath = home.path() + QStringLiteral("/data/Kestrelon");
    QVERIFY(QDir().mkpath(dataPath + QStringLiteral("/lib")));
    QVERIFY(QDir().mkpath(home.path() + QStringLiteral("/tmp")));
    QVERIFY(QDir().mkpath(home.path() + QStringLiteral("/runtime")));
    QVERIFY(TestEnv::installLibrary(dataPath + QStringLiteral("/lib")));
    {
        KestrelonClientConfig config(dataPath + QStringLiteral("/kestrelon.conf"));
        config.analyticsConfig.cameraType = AnalyticsConfig::IpCamera;
        config.analyticsConfig.streamUrl = QStringLiteral("sim://persons=3&seed=7");
        config.save();
    }
    const auto storedConfig = [&] {
        KestrelonClientConfig config(dataPath + QStringLiteral("/kestrelon.conf"));
        config.load();
        return config;
    };

    ProgramProcess program(TestEnv::binDir() + QStringLiteral("/kestrelon"));
    program.setEnvironment(QStringLiteral("XDG_DATA_HOME"), home.path() + QStringLiteral("/data"));
    program.setEnvironment(QStringLiteral("TMPDIR"), home.path() + QStringLiteral("/tmp"));
    program.setEnvironment(QStringLiteral("XDG_RUNTIME_DIR"), home.path() + QStringLiteral("/runtime"));
    program.setEnvironment(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.setEnvironment(QStringLiteral("KESTRELON_LOG"), QStringLiteral("I"));
    program.setEnvironment(QStringLiteral("KESTRELON_SERVER"),
                           QStringLiteral("127.0.0.1:") + QString::number(server.wsPort()));
    // The system proxy, as a Linux desktop sets it.
    program.setEnvironment(QStringLiteral("http_proxy"), proxy.url());
    program.setEnvironment(QStringLiteral("https_proxy"), proxy.url());
    program.setEnvironment(QStringLiteral("no_proxy"), QString());
    // Under LeakSanitizer the offscreen platform's screen, which Qt never frees, would turn the restart code
    // into 1; the restart is what this test follows.
    program.setEnvironment(QStringLiteral("ASAN_OPTIONS"),
                           qEnvironmentVariable("ASAN_OPTIONS") + QStringLiteral(":detect_leaks=0"));
    QVERIFY(program.start());

    // The configuration form's view of the client, through the program's own remote-object host: this
    // process shares the program's private socket folder.
    QVERIFY(QFile::setPermissions(home.path() + QStringLiteral("/runtime"),
                                  QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    qputenv("XDG_RUNTIME_DIR", (home.path() + QStringLiteral("/runtime")).toUtf8());
    QRemoteObjectNode node;
    QTRY_VERIFY_WITH_TIMEOUT(node.connectToNode(QUrl(Paths::remoteObjectsUrl())), 30000);
    QScopedPointer<ClientConfigurationFormReplica> form(node.acquire<ClientConfigurationFormReplica>());
    QVERIFY(form->waitForSource(30000));
    QList<QList<float>> progress;
    QObject::connect(form.data(), &ClientConfigurationFormReplica::downloadProgress, form.data(),
                     [&](float receive, float total, float speed) {
                         progress.append({receive, total, speed});
                     });

    QString pin;
    QTRY_VERIFY_WITH_TIMEOUT(!(pin = storedConfig().PIN).isEmpty(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(server.api("GET", QStringLiteral("/api/pins"))
                                 .toObject()
                                 .value(QStringLiteral("pending"))
                                 .toArray()
                                 .contains(pin),
                             30000);
    const qint64 id = server.approvePin(pin);
    QVERIFY(id > 0);

    // Logged in, the version check finds 1.11.0 and the archive comes through the proxy; the program
    // restarts 10 s later, and the copy it starts carries "-update".
    const QString log = dataPath + QStringLiteral("/kestrelon.log");
    QTRY_VERIFY_WITH_TIMEOUT(readText(log).contains(QStringLiteral("Save to file successful")), 60000);
    QVERIFY(readText(log).contains(QStringLiteral("Try download using proxy #0: 127.0.0.1:") +
                                   QString::number(proxy.port())));
    // Over https, the proxy carries a tunnel to the download server.
    QVERIFY(proxy.log().contains("CONNECT 127.0.0.1:" + QByteArray::number(server.httpsPort())));
    // Progress in megabytes reached the form: (0, 0, 0) first, the whole archive last.
    const float archiveMb = float(QFileInfo(archive).size() / 1000000.0);
    QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty() && progress.last().value(0) == archiveMb, 5000);
    QCOMPARE(progress.first(), (QList<float>{0, 0, 0}));
    QCOMPARE(progress.last().value(1), archiveMb);
    QVERIFY(program.waitForFinished(30000));
    QCOMPARE(program.exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            for (qint64 pid : program.taggedProcesses()) {
                const QStringList arguments = ProgramProcess::commandLine(pid);
                if (arguments.contains(QStringLiteral("-update")) && arguments.contains(QStringLiteral("-restart")))
                    return true;
            }
            return false;
        }(),
        10000);

    // The copy installs the archive, loads the new library, logs in with the stored key and runs analytics.
    QTRY_VERIFY_WITH_TIMEOUT(readText(log).contains(QStringLiteral("AnalyticsLibrary created. Version: 1.11.0")),
                             30000);
    QVERIFY(readText(log).contains(QStringLiteral("Analytics library is sucessfuly installed")));
    QVERIFY(!QFile::exists(dataPath + QStringLiteral("/analytics.zip")));
    QCOMPARE(readText(dataPath + QStringLiteral("/data/model.bin")).size(), 2 * 1000 * 1000);
    QTRY_COMPARE_WITH_TIMEOUT(storedConfig().analyticsVersion, QStringLiteral("1.11.0"), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(HttpTestClient::get(ApiPort, "/metrics", 2000).body.contains("library_version=\"1.11.0\""),
                             30000);
    QTRY_COMPARE_WITH_TIMEOUT(QJsonDocument::fromJson(HttpTestClient::get(ApiPort, "/getStatus?format=json", 2000).body)
                                  .object()
                                  .value(QStringLiteral("device"))
                                  .toObject()
                                  .value(QStringLiteral("status"))
                                  .toString(),
                              QStringLiteral("OK"), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(server.device(id).value(QStringLiteral("connected")).toBool(), 20000);
    // The first check after the update does not ask again, so nothing is downloaded twice.
    QCOMPARE(readText(log).count(QStringLiteral("Save to file successful")), 1);

    program.killAll();
    QVERIFY(program.taggedProcesses().isEmpty());
}

QTEST_GUILESS_MAIN(TestUpdateRoad)
#include "tst_updateroad.moc"
