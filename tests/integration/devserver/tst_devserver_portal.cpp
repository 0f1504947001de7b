#include "devserverprocess.h"
#include "scripteddevice.h"
#include "tiedprocess.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QImage>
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
    void screenshotRequestedFromThePageIsShown();

private:
    // Headless Chromium on the page; started, not waited for. The page's own timers run on a virtual clock
    // that stops after budgetMs.
    static void startBrowser(TiedProcess &browser, const QTemporaryDir &profile, const QUrl &url, int budgetMs);
    static void reportBrowserTrouble(TiedProcess &browser, DevServerProcess &server);
};

void TestDevServerPortal::startBrowser(TiedProcess &browser, const QTemporaryDir &profile, const QUrl &url,
                                       int budgetMs)
{
    const QString chromium = QStringLiteral("/usr/bin/chromium");
    QVERIFY2(QFileInfo(chromium).isExecutable(), "chromium is missing; scripts/setup.sh --tests installs it");
    // Chromium puts a socket in its temporary folder; a sandbox path under the build tree can be
    // longer than a socket path may be, so it gets a short one of its own.
    QVERIFY(profile.isValid());
    QDir().mkpath(profile.path() + QStringLiteral("/tmp"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TMPDIR"), profile.path() + QStringLiteral("/tmp"));
    browser.setProcessEnvironment(environment);
    browser.setProgram(chromium);
    browser.setArguments({QStringLiteral("--headless"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
                          QStringLiteral("--disable-quic"), QStringLiteral("--no-first-run"),
                          QStringLiteral("--disable-background-networking"),
                          QStringLiteral("--disable-component-update"), QStringLiteral("--disable-sync"),
                          QStringLiteral("--user-data-dir=") + profile.path() + QStringLiteral("/profile"),
                          QStringLiteral("--virtual-time-budget=") + QString::number(budgetMs),
                          QStringLiteral("--dump-dom"), url.toString()});
    browser.start();
    QVERIFY(browser.waitForStarted(10000));
}

void TestDevServerPortal::reportBrowserTrouble(TiedProcess &browser, DevServerProcess &server)
{
    // Chromium's own lines say why it did not get as far as the page.
    for (const QByteArray &line : browser.readAllStandardError().split('\n')) {
        if (!line.contains("dbus") && !line.trimmed().isEmpty())
            qWarning("chromium: %s", line.constData());
    }
    qWarning("server log:\n%s", server.log().constData());
}

void TestDevServerPortal::approvingThroughThePageAnswersTheDevice()
{
    DevServerProcess server;
    QVERIFY2(server.start(), server.log().constData());
    ScriptedDevice device;
    QVERIFY(device.connectTo(server.wsUrl()));
    const qint64 requestId =
        device.request(QStringLiteral("Registration"), QJsonObject{{QStringLiteral("PIN"), QStringLiteral("PQR789")}});
    QTRY_COMPARE(server.api("GET", QStringLiteral("/api/pins")).toObject().value(QStringLiteral("pending")).toArray(),
                 QJsonArray{QStringLiteral("PQR789")});

    QTemporaryDir profile(QStringLiteral("/tmp/kestrelon-chromium-XXXXXX"));
    TiedProcess browser;
    startBrowser(browser, profile, server.httpUrl(QStringLiteral("/?approve=pqr789")), 5000);

    const QJsonObject answer = device.waitForId(requestId, 60000);
    const bool finished = browser.waitForFinished(60000);
    const QByteArray dom = browser.readAllStandardOutput();
    if (!finished)
        browser.kill();
    if (answer.isEmpty() || !finished)
        reportBrowserTrouble(browser, server);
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

void TestDevServerPortal::screenshotRequestedFromThePageIsShown()
{
    DevServerProcess server;
    QVERIFY2(server.start(), server.log().constData());
    server.approvePin(QStringLiteral("SHOT42"));
    ScriptedDevice device;
    QVERIFY(device.connectTo(server.wsUrl()));
    const qint64 deviceId =
        device.registerWith(QStringLiteral("SHOT42")).value(QStringLiteral("AnalyticsId")).toVariant().toLongLong();
    QVERIFY(deviceId > 0);

    // The page opens the device and presses its Screenshot button; the device answers with a picture.
    QTemporaryDir profile(QStringLiteral("/tmp/kestrelon-chromium-XXXXXX"));
    TiedProcess browser;
    startBrowser(browser, profile, server.httpUrl(QStringLiteral("/?device=%1&command=Image").arg(deviceId)), 60000);
    const QJsonObject request = device.waitForRequest(QStringLiteral("Image"), 60000);
    if (request.isEmpty())
        reportBrowserTrouble(browser, server);
    QVERIFY2(!request.isEmpty(), "the page sent no Image request");
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(QColor(200, 40, 90));
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    QVERIFY(picture.save(&buffer, "JPEG"));
    const qint64 serverId = request.value(QStringLiteral("id")).toVariant().toLongLong();
    device.send(QJsonObject{{QStringLiteral("id"), serverId},
                            {QStringLiteral("type"), QStringLiteral("Response")},
                            {QStringLiteral("command"), QStringLiteral("Image")},
                            {QStringLiteral("ImageString"), QString::fromLatin1(jpeg.toBase64())}});

    const bool finished = browser.waitForFinished(60000);
    const QByteArray dom = browser.readAllStandardOutput();
    if (!finished) {
        browser.kill();
        reportBrowserTrouble(browser, server);
    }
    QVERIFY2(finished, "chromium did not finish");
    // The browser loaded the stored picture: its own decoding reports the device's size.
    const QByteArray file = QByteArray::number(deviceId) + '-' + QByteArray::number(serverId) + ".jpg";
    QVERIFY2(dom.contains("/screenshots/" + file), dom.constData());
    QVERIFY2(dom.contains("data-size=\"64x48\""), dom.constData());
    QVERIFY2(dom.contains("Image answered"), dom.constData());
}

QTEST_GUILESS_MAIN(TestDevServerPortal)
#include "tst_devserver_portal.moc"
