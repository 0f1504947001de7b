// The client's update check and download, in the test's own process against the development server.
#include "clientharness.h"
#include "common/paths.h"
#include "core/kestrelonclient.h"
#include "logcapture.h"
#include "modules/installer/libraryinstaller.h"
#include "testenv.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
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
    void anEmptyVersionIsNoUpdate();
    void aFreshLibraryIsKeptOnlyOnceItLogsIn_data();
    void aFreshLibraryIsKeptOnlyOnceItLogsIn();
    void checksAfterAnUpdateOrAFailedDownloadWaitForTheTimer();
    void refreshDownloadsWhenTheLibraryIsNotLoaded();
    void failedDownloadsAreTriedAgainAfterAGrowingPause();

private:
    // Starts the server offering `version` at the archive it hosts (or a missing one) and the client.
    void start(ClientHarness &harness, const QString &version, bool archiveExists = true);
};

void TestClientUpdate::init()
{
    QFile::remove(LibraryInstaller::archivePath());
    QFile::remove(Paths::dataPath() + QStringLiteral("/library.rejected"));
    QFile::remove(Paths::dataPath() + QStringLiteral("/analytics.zip.version"));
    QFile::remove(Paths::dataPath() + QStringLiteral("/library.retry"));
    QFile::remove(Paths::libraryDir() + QStringLiteral("/library.version"));
    QFile::remove(Paths::dataPath() + QStringLiteral("/library.install"));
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
    // The library in use reports 1.10.0.
    QTest::addColumn<QString>("offered");
    // As the installed library's signed list named it; empty for the library the program came with.
    QTest::addColumn<QString>("installed");
    QTest::addColumn<QString>("rejected");
    // A failure of 1.11.0 this many minutes ago (the first pause is ten minutes), or none when negative.
    QTest::addColumn<int>("failedMinutesAgo");
    QTest::addColumn<bool>("downloads");
    QTest::addColumn<QString>("warning");

    const QString none;
    QTest::newRow("the version in use") << "1.10.0" << none << none << -1 << false << none;
    QTest::newRow("the version the installed list named, whatever the library reports")
        << "1.11.0"
        << "1.11.0" << none << -1 << false << none;
    QTest::newRow("a newer version") << "1.11.0" << none << none << -1 << true << none;
    QTest::newRow("an older version: the installer judges its signed list")
        << "1.9.0" << none << none << -1 << true << none;
    QTest::newRow("a version whose library did not load")
        << "1.11.0" << none << "1.11.0" << -1 << false
        << QStringLiteral("Analytics library 1.11.0 was refused before; it is not downloaded again");
    QTest::newRow("another version than the one that did not load")
        << "1.12.0" << none << "1.11.0" << -1 << true << none;
    QTest::newRow("a version that failed a minute ago")
        << "1.11.0" << none << none << 1 << false
        << QStringLiteral("Analytics library 1.11.0 failed 1 time(s); it is tried again after ");
    QTest::newRow("a version that failed before the pause") << "1.11.0" << none << none << 11 << true << none;
    QTest::newRow("another version than the one that failed") << "1.12.0" << none << none << 1 << true << none;
}

void TestClientUpdate::versionAnswerDecidesTheDownload()
{
    QFETCH(QString, offered);
    QFETCH(QString, installed);
    QFETCH(QString, rejected);
    QFETCH(int, failedMinutesAgo);
    QFETCH(bool, downloads);
    QFETCH(QString, warning);
    const auto write = [](const QString &path, const QString &text) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text.toUtf8());
    };
    if (!installed.isEmpty())
        write(Paths::libraryDir() + QStringLiteral("/library.version"), installed);
    if (!rejected.isEmpty())
        write(Paths::dataPath() + QStringLiteral("/library.rejected"), rejected);
    if (failedMinutesAgo >= 0)
        write(Paths::dataPath() + QStringLiteral("/library.retry"),
              QStringLiteral("1.11.0\n1\n") +
                  QString::number(QDateTime::currentMSecsSinceEpoch() - qint64(failedMinutesAgo) * 60000));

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
        QCOMPARE(log.count('W', QStringLiteral("Analytics library ")), warning.isEmpty() ? 0 : 1);
        if (!warning.isEmpty())
            QVERIFY2(log.contains('W', warning), qPrintable(log.lines().join(QLatin1Char('\n'))));
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(downloaded.count(), 1, 20000);
    QVERIFY(readFile(LibraryInstaller::archivePath()) == Archive);
    QCOMPARE(readFile(Paths::dataPath() + QStringLiteral("/analytics.zip.version")), offered.toUtf8());
    QVERIFY(harness.hasStatus(KestrelonStatus::InstallingUpdates));
    // The restart that installs it: reason 0x10 with the restart bits.
    QCOMPARE(harness.runUntilExit(10000), 0x17);
}

void TestClientUpdate::anEmptyVersionIsNoUpdate()
{
    // The development server never announces one; a server that did would otherwise cause a download at every
    // check, the version never reached.
    LogCapture log;
    ClientHarness harness;
    start(harness, QStringLiteral("1.10.0"));
    QTRY_VERIFY_WITH_TIMEOUT(log.contains('I', Offered), 20000);
    QSignalSpy available(harness.client(), &KestrelonClient::newVersionAvailable);
    QSignalSpy notAvailable(harness.client(), &KestrelonClient::newVersionNotAvailable);
    harness.client()->compareLibraryVersion(QString(),
                                            harness.server.httpUrl(QStringLiteral("/downloads/next.zip")).toString());
    QCOMPARE(available.count(), 0);
    QCOMPARE(notAvailable.count(), 1);
}

void TestClientUpdate::aFreshLibraryIsKeptOnlyOnceItLogsIn_data()
{
    QTest::addColumn<bool>("serverUp");
    QTest::newRow("it logs in: kept") << true;
    QTest::newRow("it never connects: the program restarts to put the previous one back") << false;
}

void TestClientUpdate::aFreshLibraryIsKeptOnlyOnceItLogsIn()
{
    QFETCH(bool, serverUp);
    // The journal a start leaves when the new library has loaded and waits for its first login.
    const QString journal = Paths::dataPath() + QStringLiteral("/library.install");
    QFile file(journal);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("login\n1.11.0\n");
    file.close();

    LogCapture log;
    ClientHarness harness;
    harness.settings.trialLoginTimeoutMs = 3000;
    if (serverUp) {
        start(harness, QStringLiteral("1.10.0"));
        QVERIFY(!QFile::exists(journal));
        QVERIFY(log.contains('I', QStringLiteral("Installed analytics library 1.11.0 logged in: it is kept")));
        QTest::qWait(3500);
        QVERIFY(!log.contains('E', QStringLiteral("did not log in")));
        return;
    }
    harness.settings.serverPort = TestEnv::freePort();
    ClientHarness::writeConfig();
    harness.startClient();
    QCOMPARE(harness.runUntilExit(20000), KestrelonClient::RestartCodeBits);
    QVERIFY(log.contains('E', QStringLiteral("The new analytics library did not log in within 3 s")));
    // The start that follows finds the mark still there.
    QVERIFY(QFile::exists(journal));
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

void TestClientUpdate::failedDownloadsAreTriedAgainAfterAGrowingPause()
{
    LogCapture log;
    ClientHarness harness;
    // A length over the cap, as anyone on the way could forge it: no verdict on the version.
    harness.settings.downloadMaxBytes = 1000;
    harness.settings.updateCheckIntervalMs = 300;
    harness.settings.updateRetryBaseMs = 2000;
    harness.settings.updateRetryMaxMs = 3000;
    start(harness, QStringLiteral("1.11.0"));
    const QString downloads = QStringLiteral("Start downloading from");
    const QString tooLarge = QStringLiteral("the archive is larger than 1000 bytes");
    QTRY_COMPARE_WITH_TIMEOUT(log.count('E', tooLarge), 1, 20000);
    QElapsedTimer sinceFailure;
    sinceFailure.start();
    QVERIFY(LibraryInstaller::rejectedVersion().isEmpty());
    QCOMPARE(LibraryInstaller::failedAttempts().count, 1);

    // The checks during the pause hear the offer and leave it, saying so once; then it is fetched again.
    QTRY_COMPARE_WITH_TIMEOUT(log.count('E', tooLarge), 2, 10000);
    QVERIFY2(sinceFailure.elapsed() >= 1800, qPrintable(QString::number(sinceFailure.elapsed())));
    QCOMPARE(log.count('W', QStringLiteral("Analytics library 1.11.0 failed 1 time(s)")), 1);
    sinceFailure.restart();
    // The pause doubles, up to its cap.
    QTRY_COMPARE_WITH_TIMEOUT(log.count('E', tooLarge), 3, 10000);
    QVERIFY2(sinceFailure.elapsed() >= 2800, qPrintable(QString::number(sinceFailure.elapsed())));
    QCOMPARE(log.count('W', QStringLiteral("Analytics library 1.11.0 failed 2 time(s)")), 1);
    QCOMPARE(log.count('I', downloads), 3);
    QVERIFY(LibraryInstaller::rejectedVersion().isEmpty());
}

QTEST_GUILESS_MAIN(TestClientUpdate)
#include "tst_clientupdate.moc"
