// The client's update check and download, in the test's own process against the development server.
#include "clientharness.h"
#include "common/paths.h"
#include "core/kestrelonclient.h"
#include "logcapture.h"
#include "modules/installer/libraryinstaller.h"
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {
const QByteArray Archive = QByteArray("an archive ") + QByteArray(300 * 1000, 'z');
const QString Offered = QStringLiteral("New analytics lybrary available by url");

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

class TestClientUpdate : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void versionAnswerDecidesTheDownload_data();
    void versionAnswerDecidesTheDownload();
    void checksAfterAnUpdateOrAFailedDownloadWaitForTheTimer();
    void refreshDownloadsWhenTheLibraryIsNotLoaded();
    void archiveOverTheSizeCapIsNotFetchedAgain();

private:
    // Starts the server offering `version` at the archive it hosts (or a missing one) and the client.
    void start(ClientHarness &harness, const QString &version, bool archiveExists = true);
};

void TestClientUpdate::init()
{
    QFile::remove(LibraryInstaller::archivePath());
    QFile::remove(Paths::dataPath() + QStringLiteral("/library.rejected"));
    QFile::remove(Paths::dataPath() + QStringLiteral("/analytics.zip.version"));
    QFile::remove(Paths::configFile());
}

void TestClientUpdate::start(ClientHarness &harness, const QString &version, bool archiveExists)
{
    QVERIFY(harness.startServer());
    const QString downloads = harness.server.dataDir() + QStringLiteral("/downloads");
    QDir().mkpath(downloads);
    QFile file(downloads + QStringLiteral("/next.zip"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(Archive);
    file.close();
    const QString url =
        harness.server
            .httpUrl(archiveExists ? QStringLiteral("/downloads/next.zip") : QStringLiteral("/downloads/gone.zip"))
            .toString();
    harness.server.api("PUT", QStringLiteral("/api/library"),
                       {{QStringLiteral("version"), version}, {QStringLiteral("url"), url}});
    ClientHarness::writeConfig();
    harness.startClient();
    QVERIFY(harness.registerDevice() > 0);
}

void TestClientUpdate::versionAnswerDecidesTheDownload_data()
{
    QTest::addColumn<QString>("offered");
    QTest::addColumn<QString>("rejected");
    QTest::addColumn<bool>("downloads");
    QTest::newRow("the version in use") << "1.10.0" << QString() << false;
    QTest::newRow("a newer version") << "1.11.0" << QString() << true;
    QTest::newRow("an older version") << "1.9.0" << QString() << true;
    QTest::newRow("a version whose library did not load") << "1.11.0"
                                                          << "1.11.0" << false;
    QTest::newRow("another version than the one that did not load") << "1.12.0"
                                                                    << "1.11.0" << true;
}

void TestClientUpdate::versionAnswerDecidesTheDownload()
{
    QFETCH(QString, offered);
    QFETCH(QString, rejected);
    QFETCH(bool, downloads);
    if (!rejected.isEmpty()) {
        QFile file(Paths::dataPath() + QStringLiteral("/library.rejected"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(rejected.toUtf8());
    }

    LogCapture log;
    ClientHarness harness;
    start(harness, offered);
    QSignalSpy downloaded(harness.client(), &KestrelonClient::libraryDownloaded);
    QTRY_VERIFY_WITH_TIMEOUT(log.contains('I', Offered), 20000);

    if (!downloads) {
        QTest::qWait(500);
        QVERIFY(!log.contains('I', QStringLiteral("Start downloading from")));
        QVERIFY(downloaded.isEmpty());
        QVERIFY(!QFile::exists(LibraryInstaller::archivePath()));
        QCOMPARE(log.contains('W', QStringLiteral("Analytics library 1.11.0 was refused before; it is not "
                                                  "downloaded again")),
                 !rejected.isEmpty());
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(downloaded.count(), 1, 20000);
    QVERIFY(readFile(LibraryInstaller::archivePath()) == Archive);
    QCOMPARE(readFile(Paths::dataPath() + QStringLiteral("/analytics.zip.version")), offered.toUtf8());
    QVERIFY(harness.hasStatus(KestrelonStatus::InstallingUpdates));
    // The restart that installs it: reason 0x10 with the restart bits.
    QCOMPARE(harness.runUntilExit(10000), 0x17);
}

void TestClientUpdate::checksAfterAnUpdateOrAFailedDownloadWaitForTheTimer()
{
    LogCapture log;
    ClientHarness harness;
    harness.settings.arguments = QStringList{QStringLiteral("kestrelon"), QStringLiteral("-update")};
    harness.settings.updateCheckIntervalMs = 2000;
    start(harness, QStringLiteral("1.11.0"), false);
    QVERIFY(harness.waitForTop(KestrelonStatus::CameraOk, 20000) || harness.hasStatus(KestrelonStatus::CameraOk));

    // Started with "-update": the first check does not ask the server.
    QTest::qWait(1000);
    QCOMPARE(log.count('I', Offered), 0);
    // The timed check asks; its download fails (404), and the check that follows asks only on the next tick.
    QTRY_COMPARE_WITH_TIMEOUT(log.count('I', Offered), 1, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(log.contains('E', QStringLiteral("server replied 404 Not Found")), 5000);
    QTest::qWait(1000);
    QCOMPARE(log.count('I', Offered), 1);
    QTRY_COMPARE_WITH_TIMEOUT(log.count('I', Offered), 2, 5000);
    QVERIFY(!QFile::exists(LibraryInstaller::archivePath()));
}

void TestClientUpdate::refreshDownloadsWhenTheLibraryIsNotLoaded()
{
    LogCapture log;
    ClientHarness harness;
    // A library whose analytics part is incomplete: the transport works, the analytics do not load.
    harness.libraryDir = TestEnv::libDir() + QStringLiteral("/variants/no_Analytics_getPersons");
    harness.settings.updateCheckIntervalMs = 600000;
    start(harness, QStringLiteral("1.11.0"), false);
    // The download offered at the start failed; the library status tells why.
    const auto libraryStatusText = [&] {
        for (const KestrelonStatus::Status &status : harness.statuses().list) {
            if (status.code == KestrelonStatus::LibraryNotLoaded)
                return status.description;
        }
        return QString();
    };
    QTRY_VERIFY_WITH_TIMEOUT(libraryStatusText().contains(QStringLiteral("server replied 404 Not Found\n")), 20000);
    const int attempts = log.count('I', QStringLiteral("Start downloading from"));

    harness.client()->receiveRefresh();
    QVERIFY(log.contains('I', QStringLiteral("Force download update by user")));
    QTRY_VERIFY_WITH_TIMEOUT(log.count('I', QStringLiteral("Start downloading from")) > attempts, 5000);
}

void TestClientUpdate::archiveOverTheSizeCapIsNotFetchedAgain()
{
    LogCapture log;
    ClientHarness harness;
    harness.settings.downloadMaxBytes = 1000;
    harness.settings.updateCheckIntervalMs = 1000;
    start(harness, QStringLiteral("1.11.0"));
    QTRY_VERIFY_WITH_TIMEOUT(log.contains('E', QStringLiteral("the archive is larger than 1000 bytes")), 20000);
    QCOMPARE(LibraryInstaller::rejectedVersion(), QStringLiteral("1.11.0"));

    // The checks that follow hear the same offer and leave it, saying so once.
    QTRY_VERIFY_WITH_TIMEOUT(log.count('I', Offered) >= 3, 10000);
    QCOMPARE(log.count('I', QStringLiteral("Start downloading from")), 1);
    QCOMPARE(log.count('W', QStringLiteral("Analytics library 1.11.0 was refused before; it is not downloaded again")),
             1);
    QVERIFY(!QFile::exists(LibraryInstaller::archivePath()));
}

QTEST_GUILESS_MAIN(TestClientUpdate)
#include "tst_clientupdate.moc"
