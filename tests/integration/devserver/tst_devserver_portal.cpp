#include "devserverprocess.h"
#include "scripteddevice.h"
#include "tiedprocess.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

// The portal in a real browser: headless Chromium opens the page, approves a waiting PIN
// through the page's own form, and the waiting device gets its registration answer.
class TestDevServerPortal : public QObject
{
    Q_OBJECT

private slots:
    void approvingThroughThePageAnswersTheDevice();
};

void TestDevServerPortal::approvingThroughThePageAnswersTheDevice()
{
    const QString chromium = QStringLiteral("/usr/bin/chromium");
    QVERIFY2(QFileInfo(chromium).isExecutable(), "chromium is missing; scripts/setup.sh --tests installs it");

    DevServerProcess server;
    QVERIFY2(server.start(), server.log().constData());
    ScriptedDevice device;
    QVERIFY(device.connectTo(server.wsUrl()));
    const qint64 requestId =
        device.request(QStringLiteral("Registration"), QJsonObject{{QStringLiteral("PIN"), QStringLiteral("PQR789")}});
    QTRY_COMPARE(server.api("GET", QStringLiteral("/api/pins")).toObject().value(QStringLiteral("pending")).toArray(),
                 QJsonArray{QStringLiteral("PQR789")});

    // Chromium puts a socket in its temporary folder; a sandbox path under the build tree can be
    // longer than a socket path may be, so it gets a short one of its own.
    QTemporaryDir profile(QStringLiteral("/tmp/kestrelon-chromium-XXXXXX"));
    QVERIFY(profile.isValid());
    QDir().mkpath(profile.path() + QStringLiteral("/tmp"));
    TiedProcess browser;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), profile.path() + QStringLiteral("/tmp"));
    browser.setProcessEnvironment(environment);
    browser.setProgram(chromium);
    browser.setArguments({QStringLiteral("--headless"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
                          QStringLiteral("--disable-quic"), QStringLiteral("--no-first-run"),
                          QStringLiteral("--disable-background-networking"),
                          QStringLiteral("--disable-component-update"), QStringLiteral("--disable-sync"),
                          QStringLiteral("--user-data-dir=") + profile.path() + QStringLiteral("/profile"),
                          QStringLiteral("--virtual-time-budget=5000"), QStringLiteral("--dump-dom"),
                          server.httpUrl(QStringLiteral("/?approve=pqr789")).toString()});
    browser.start();
    QVERIFY(browser.waitForStarted(10000));

    const QJsonObject answer = device.waitForId(requestId, 60000);
    const bool finished = browser.waitForFinished(60000);
    const QByteArray dom = browser.readAllStandardOutput();
    if (!finished)
        browser.kill();
    if (answer.isEmpty() || !finished) {
        // Chromium's own lines say why it did not get as far as the page.
        for (const QByteArray &line : browser.readAllStandardError().split('\n')) {
            if (!line.contains("dbus") && !line.trimmed().isEmpty())
                qWarning("chromium: %s", line.constData());
        }
        qWarning("server log:\n%s", server.log().constData());
    }
    QVERIFY2(!answer.isEmpty(), "the waiting device got no registration answer");
    QCOMPARE(answer.value(QStringLiteral("type")).toString(), QStringLiteral("Response"));
    const qint64 deviceId = answer.value(QStringLiteral("AnalyticsId")).toVariant().toLongLong();
    QVERIFY(deviceId > 0);
    QVERIFY(!answer.value(QStringLiteral("AnalyticsKey")).toString().isEmpty());

    // The page reported the outcome and listed the new device.
    QVERIFY2(finished, "chromium did not finish");
    QVERIFY2(dom.contains("PIN PQR789 approved: device " + QByteArray::number(deviceId) + " registered"),
             dom.constData());
    QVERIFY2(dom.contains(server.device(deviceId).value(QStringLiteral("key")).toString().toLatin1()), dom.constData());
}

QTEST_GUILESS_MAIN(TestDevServerPortal)
#include "tst_devserver_portal.moc"
