#include "common/kestrelonstatus.h"

#include <QtTest>

using namespace KestrelonStatus;

class TestKestrelonStatus : public QObject
{
    Q_OBJECT

private slots:
    void factory_data();
    void factory();
    void top_data();
    void top();
    void setDescriptionChangesFirstMatchOnly();
    void streamRoundTrip();
    void streamOrderPutsPriorityBeforeDescription();
    void truncatedListStreamKeepsWholeStatusesOnly();
};

void TestKestrelonStatus::factory_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("priority");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("isError");
    QTest::addColumn<int>("expectedPriority");

    QTest::newRow("no connection") << 0 << 3 << "No connection" << 1 << 3;
    QTest::newRow("connecting") << 2 << 1 << "Connecting" << 0 << 1;
    QTest::newRow("frozen") << 3 << 2 << "Device is frozen" << 1 << 2;
    QTest::newRow("removed") << 4 << 2 << "Device has been removed" << 1 << 2;
    QTest::newRow("unlinked") << 5 << 2 << "Device has been unlinked" << 1 << 2;
    QTest::newRow("not paid") << 6 << 2 << "Device is not paid" << 1 << 2;
    QTest::newRow("not exists") << 7 << 2 << "Device does not exist" << 1 << 2;
    QTest::newRow("installing") << 8 << 5 << "Installing updates" << 0 << 5;
    QTest::newRow("downloading") << 9 << 5 << "Downloading updates" << 0 << 5;
    QTest::newRow("camera problem") << 10 << 4 << "Camera problem" << 1 << 4;
    QTest::newRow("camera ok") << 11 << 4 << "OK" << 0 << 4;
    QTest::newRow("session ok") << 12 << 3 << "OK" << 0 << 3;
    QTest::newRow("authorization error") << 14 << 3 << "Authorization error" << 1 << 3;
    QTest::newRow("switched off") << 15 << 4 << "Analytics is switched off" << 1 << 4;
    QTest::newRow("library not loaded") << 16 << 4 << "Analytics library is not loaded" << 1 << 4;
    QTest::newRow("analytics starting") << 17 << 4 << "Analytics is starting" << 0 << 4;
    QTest::newRow("analytics started") << 18 << 4 << "Analytics is started" << 0 << 4;
    QTest::newRow("connection ok") << 19 << 2 << "OK" << 0 << 2;
    QTest::newRow("not authorized") << 13 << 0 << "No authorized yet" << 1 << 0;
    QTest::newRow("restarting") << 20 << 6 << "Restarting application..." << 0 << 6;
    QTest::newRow("transport error") << 21 << 6 << "Transport library error. Try to reinstall Kestrelon" << 1 << 6;
    QTest::newRow("unknown error drops priority") << 1 << 5 << "Unknown error" << 1 << 0;
    QTest::newRow("out of table") << 99 << 5 << "Unknown error" << 1 << 0;
    QTest::newRow("negative") << -1 << 2 << "Unknown error" << 1 << 0;
}

void TestKestrelonStatus::factory()
{
    QFETCH(int, code);
    QFETCH(int, priority);
    const Status status = KestrelonStatus::makeStatus(code, priority);
    QCOMPARE(status.code, code);
    QTEST(status.text, "text");
    QTEST(status.isError, "isError");
    QTEST(status.priority, "expectedPriority");
    QVERIFY(status.description.isEmpty());
}

void TestKestrelonStatus::top_data()
{
    QTest::addColumn<QList<Status>>("statuses");
    QTest::addColumn<int>("expectedCode");

    QTest::newRow("empty") << QList<Status>{} << int(NoConnection);
    QTest::newRow("equal priority non-error keeps earlier error")
        << QList<Status>{makeStatus(CameraOk, 4), makeStatus(CameraProblem, 6), makeStatus(Restarting, 6)}
        << int(CameraProblem);
    QTest::newRow("equal priority error replaces non-error")
        << QList<Status>{makeStatus(Restarting, 6), makeStatus(CameraProblem, 6)} << int(CameraProblem);
    QTest::newRow("error first among zeros")
        << QList<Status>{makeStatus(NotAuthorized, 0), makeStatus(SessionOk, 0)} << int(NotAuthorized);
    QTest::newRow("error last among zeros")
        << QList<Status>{makeStatus(SessionOk, 0), makeStatus(NotAuthorized, 0)} << int(NotAuthorized);
    QTest::newRow("last error wins among equals")
        << QList<Status>{makeStatus(DeviceFrozen, 3), makeStatus(DeviceRemoved, 3)} << int(DeviceRemoved);
    QTest::newRow("higher priority wins")
        << QList<Status>{makeStatus(NoConnection, 1), makeStatus(AnalyticsStarted, 2)} << int(AnalyticsStarted);
}

void TestKestrelonStatus::top()
{
    QFETCH(QList<Status>, statuses);
    const Status best = StatusList(statuses).top();
    QTEST(best.code, "expectedCode");
    if (statuses.isEmpty()) {
        QCOMPARE(best.text, QStringLiteral("No connection"));
        QCOMPARE(best.priority, 0);
    }
}

void TestKestrelonStatus::setDescriptionChangesFirstMatchOnly()
{
    StatusList list(QList<Status>{makeStatus(Connecting, 1), makeStatus(NoConnection, 1), makeStatus(NoConnection, 2)});
    list.setDescription(NoConnection, QStringLiteral("ports"));
    QCOMPARE(list.list.at(0).description, QString());
    QCOMPARE(list.list.at(1).description, QStringLiteral("ports"));
    QCOMPARE(list.list.at(2).description, QString());

    const StatusList before = list;
    list.setDescription(Restarting, QStringLiteral("nothing"));
    QVERIFY(list == before);
}

void TestKestrelonStatus::streamRoundTrip()
{
    StatusList list(QList<Status>{makeStatus(TransportLibraryError, 6), makeStatus(CameraOk, 4)});
    list.setDescription(CameraOk, QStringLiteral("Kamera läuft"));
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << list;
    }
    QDataStream in(bytes);
    StatusList read;
    in >> read;
    QCOMPARE(in.status(), QDataStream::Ok);
    QVERIFY(read == list);
}

void TestKestrelonStatus::streamOrderPutsPriorityBeforeDescription()
{
    Status status = makeStatus(Connecting, 5);
    status.description = QStringLiteral("d");
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << status;
    }
    QDataStream in(bytes);
    qint32 code = 0, isError = 0, priority = 0;
    QString text, description;
    in >> code >> isError >> text >> priority >> description;
    QCOMPARE(priority, 5);
    QCOMPARE(description, QStringLiteral("d"));
}

void TestKestrelonStatus::truncatedListStreamKeepsWholeStatusesOnly()
{
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << qint32(2) << makeStatus(CameraProblem, 6);
    }
    QDataStream in(bytes);
    StatusList read;
    in >> read;
    QCOMPARE(read.list.size(), 1);
    QCOMPARE(read.top().code, qint32(CameraProblem));
}

QTEST_GUILESS_MAIN(TestKestrelonStatus)
#include "tst_kestrelonstatus.moc"
