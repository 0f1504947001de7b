// Audience figures through the real program: the worker's person lists reach the recorder, the items a player
// starts and stops become plays, and the local API answers from the file the program keeps.
#include "common/kestrelonclientconfig.h"
#include "devserverprocess.h"
#include "httptestclient.h"
#include "runningdevice.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

class TestClientAudience : public QObject
{
    Q_OBJECT

private slots:
    void figuresOfTheRunningProgram();
};

namespace {
QJsonArray rows(const QByteArray &query)
{
    const HttpReply reply = HttpTestClient::get(RunningDevice::ApiPort, "/getAudience?" + query, 5000);
    return QJsonDocument::fromJson(reply.body).object().value(QStringLiteral("rows")).toArray();
}
} // namespace

void TestClientAudience::figuresOfTheRunningProgram()
{
    QTemporaryDir home;
    DevServerProcess server;
    QVERIFY(server.start());
    RunningDevice device(home.path());
    device.server = &server;
    // Six people who each stay 5 to 30 s: some leave within the test.
    QVERIFY(device.prepareScene(QStringLiteral("sim://persons=6&seed=11&size=320x240")));
    device.startRegistered(QStringLiteral("W"));
    QTRY_VERIFY_WITH_TIMEOUT(device.analyticsRunning(), 30000);

    QCOMPARE(HttpTestClient::get(RunningDevice::ApiPort, "/startMedia?name=spring%20sale").status(), 200);
    const auto passed = [] {
        const QJsonArray day = rows("by=day");
        return !day.isEmpty() && day.at(0).toObject().value(QStringLiteral("passers")).toDouble() >= 1;
    };
    if (!QTest::qWaitFor(passed, 60000)) {
        QFile log(device.dataPath() + QStringLiteral("/kestrelon.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        QFAIL(qPrintable(QStringLiteral("nobody passed: ") +
                         QString::fromUtf8(HttpTestClient::get(RunningDevice::ApiPort, "/getAudience?by=day").raw) +
                         QStringLiteral("\n") + QString::fromUtf8(log.readAll())));
    }
    QCOMPARE(HttpTestClient::get(RunningDevice::ApiPort, "/stopMedia?name=spring%20sale").status(), 200);

    // The play, with its end, and the people who passed while it ran.
    QJsonObject play;
    QTRY_VERIFY_WITH_TIMEOUT(
        !(play = rows("by=play").at(0).toObject()).value(QStringLiteral("end")).toString().isEmpty(), 10000);
    QCOMPARE(play.value(QStringLiteral("name")).toString(), QStringLiteral("spring sale"));
    QVERIFY(play.value(QStringLiteral("duration_s")).toDouble() > 0);
    QVERIFY(play.value(QStringLiteral("passers")).toDouble() >= 1);
    QVERIFY(!play.value(QStringLiteral("library")).toString().isEmpty());
    QVERIFY(QFile::exists(device.dataPath() + QStringLiteral("/audience.sqlite")));
    QCOMPARE(HttpTestClient::get(RunningDevice::ApiPort, "/report").status(), 200);
}

QTEST_GUILESS_MAIN(TestClientAudience)
#include "tst_clientaudience.moc"
