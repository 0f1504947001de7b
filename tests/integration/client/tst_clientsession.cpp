// The client controller with the real analytics library against the real development server: the
// server's verdicts on the device, and freeze.
#include "clientharness.h"
#include "core/kestrelonclient.h"
#include "httptestclient.h"
#include "scriptedcloudserver.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

using namespace KestrelonStatus;

namespace {

QJsonObject stateBody(const QString &state) { return QJsonObject{{QStringLiteral("state"), state}}; }

} // namespace

class TestClientSession : public QObject
{
    Q_OBJECT

private slots:
    void verdicts_data();
    void verdicts();
    void unexpectedLoginErrorIsRetried();
    void freezeStopsAndUnfreezeRestartsAnalytics();
    void pinAlphabet();
};

void TestClientSession::verdicts_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("newDevice");

    // The way out: removed and deleted devices register anew; unlinked ones get a new PIN and log in;
    // unpaid ones log in again on their own.
    QTest::newRow("removed") << "removed" << int(DeviceRemoved) << true;
    QTest::newRow("not exists") << "deleted" << int(DeviceNotExists) << true;
    QTest::newRow("unlinked") << "unlinked" << int(DeviceUnlinked) << false;
    QTest::newRow("not paid") << "notpaid" << int(DeviceNotPaid) << false;
}

void TestClientSession::verdicts()
{
    QFETCH(QString, state);
    QFETCH(int, code);
    QFETCH(bool, newDevice);

    ClientHarness h;
    QVERIFY(h.startServer());
    ClientHarness::writeConfig();
    h.startClient();
    const qint64 id = h.registerDevice();
    QVERIFY2(id > 0, qPrintable(h.describe()));
    const QString key = h.client()->getConfig()->analyticsKey;
    const QString pin = h.client()->getConfig()->PIN;
    QVERIFY(!key.isEmpty());
    QVERIFY2(h.waitForTop(CameraOk), qPrintable(h.describe()));

    h.server.api("POST", QStringLiteral("/api/devices/%1/state").arg(id), stateBody(state));
    QVERIFY2(h.waitForTop(code), qPrintable(h.describe()));
    QVERIFY(h.hasStatus(NotAuthorized));
    QVERIFY(!h.hasStatus(AnalyticsStarted));

    if (state == QLatin1String("notpaid")) {
        // Still not paid at the next attempt: the verdict comes again.
        QTest::qWait(h.settings.reauthorizationDelayMs * 2);
        QVERIFY2(h.waitForTop(code), qPrintable(h.describe()));
    } else {
        // Nothing happens until the user accepts a new registration.
        QTest::qWait(h.settings.reauthorizationDelayMs * 2);
        QCOMPARE(h.statuses().top().code, code);
    }

    if (newDevice) {
        h.client()->acceptRegistration();
        QTRY_VERIFY_WITH_TIMEOUT(h.client()->getConfig()->analyticsKey != key, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(h.client()->getConfig()->PIN != pin, 20000);
        const qint64 newId = h.registerDevice();
        QVERIFY2(newId > 0 && newId != id, qPrintable(h.describe()));
    } else {
        h.server.api("POST", QStringLiteral("/api/devices/%1/state").arg(id), stateBody(QStringLiteral("active")));
        if (state == QLatin1String("unlinked")) {
            h.client()->acceptRegistration();
            QTRY_VERIFY_WITH_TIMEOUT(h.client()->getConfig()->PIN != pin, 20000);
        }
        QVERIFY2(h.waitForStatus(SessionOk), qPrintable(h.describe()));
        QCOMPARE(h.client()->getConfig()->analyticsKey, key);
    }
    QVERIFY2(h.waitForTop(CameraOk), qPrintable(h.describe()));
}

void TestClientSession::unexpectedLoginErrorIsRetried()
{
    ScriptedCloudServer server(500);
    QVERIFY(server.listen());
    ClientHarness h;
    ClientHarness::writeConfig(QStringLiteral("some-key"), QStringLiteral("ABC123"));
    h.settings.serverPort = server.port();
    h.startClient();

    QVERIFY2(h.waitForTop(AuthorizationError), qPrintable(h.describe()));
    QVERIFY(h.hasStatus(NotAuthorized));
    // The next attempt follows after the re-authorisation delay, through a new connection.
    QTRY_VERIFY_WITH_TIMEOUT(server.refusals() >= 2, 20000);
    QCOMPARE(h.client()->getConfig()->analyticsKey, QStringLiteral("some-key"));
}

void TestClientSession::freezeStopsAndUnfreezeRestartsAnalytics()
{
    ClientHarness h;
    QVERIFY(h.startServer());
    ClientHarness::writeConfig();
    h.startClient();
    const qint64 id = h.registerDevice();
    QVERIFY2(id > 0, qPrintable(h.describe()));
    QVERIFY2(h.waitForTop(CameraOk), qPrintable(h.describe()));
    QTRY_COMPARE_WITH_TIMEOUT(HttpTestClient::personsOnApi(h.settings.httpPort), 3, 10000);

    h.server.api("POST", QStringLiteral("/api/devices/%1/state").arg(id),
                 QJsonObject{{QStringLiteral("frozen"), true}});
    QVERIFY2(h.waitForTop(DeviceFrozen), qPrintable(h.describe()));
    QVERIFY(!h.hasStatus(AnalyticsStarted));
    // The worker has stopped: it has nobody to report.
    QTRY_COMPARE_WITH_TIMEOUT(HttpTestClient::personsOnApi(h.settings.httpPort), 0, 10000);

    h.server.api("POST", QStringLiteral("/api/devices/%1/state").arg(id),
                 QJsonObject{{QStringLiteral("frozen"), false}});
    QVERIFY2(h.waitForTop(CameraOk), qPrintable(h.describe()));
    QTRY_COMPARE_WITH_TIMEOUT(HttpTestClient::personsOnApi(h.settings.httpPort), 3, 10000);

    // Frozen and unfrozen at once: the worker answers the stops only after the new start was asked for.
    h.client()->freeze();
    h.client()->unfreeze();
    QVERIFY2(h.waitForTop(CameraOk, 5000), qPrintable(h.describe()));
    QTest::qWait(h.settings.analyticsStartRetryMs * 3);
    QVERIFY2(h.statuses().top().code == CameraOk, qPrintable(h.describe()));

    // A device frozen at login stays frozen from the start.
    h.server.api("POST", QStringLiteral("/api/devices/%1/state").arg(id),
                 QJsonObject{{QStringLiteral("frozen"), true}});
    QVERIFY2(h.waitForTop(DeviceFrozen), qPrintable(h.describe()));
    h.stopClient();
    h.startClient();
    QVERIFY2(h.waitForTop(DeviceFrozen), qPrintable(h.describe()));
    QVERIFY(!h.hasStatus(AnalyticsStarting));
}

// Six characters that cannot be mistaken for each other when typed into the portal: no letter O, no digit 0.
void TestClientSession::pinAlphabet()
{
    ClientHarness h;
    h.startClient();
    const QRegularExpression pinPattern(QStringLiteral("^[A-NP-Z1-9]{6}$"));
    QSet<QString> pins;
    for (int i = 0; i < 200; ++i) {
        h.client()->generatePin();
        const QString pin = h.client()->getConfig()->PIN;
        QVERIFY2(pinPattern.match(pin).hasMatch(), qPrintable(pin));
        pins.insert(pin);
        QTest::qWait(1);
    }
    QVERIFY(pins.size() > 20);
}

QTEST_GUILESS_MAIN(TestClientSession)
#include "tst_clientsession.moc"
