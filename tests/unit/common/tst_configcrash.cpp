#include "common/kestrelonclientconfig.h"

#include "tiedprocess.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

// A kill at any point of a save leaves a file that parses, with the old or the new content.
class TestConfigCrash : public QObject
{
    Q_OBJECT

private slots:
    void killDuringSave();
};

void TestConfigCrash::killDuringSave()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("kestrelon.conf"));
    QRandomGenerator random(20261212);

    for (int round = 0; round < 40; ++round) {
        TiedProcess writer;
        writer.start(qEnvironmentVariable("CONFIG_SAVE_LOOP"), {path});
        QVERIFY2(writer.waitForReadyRead(10000), writer.readAllStandardError().right(2000).constData());
        QTest::qWait(static_cast<int>(random.bounded(1, 40)));
        writer.kill();
        QVERIFY(writer.waitForFinished(5000));
        // A kill while QSettings writes its lock file leaves a lock that only ages out after 30 s;
        // the data file is what this test is about, so clear the lock as that time-out would.
        QFile::remove(path + QStringLiteral(".lock"));

        KestrelonClientConfig config(path);
        config.load();
        const bool allA =
            config.deviceName == QString(20000, QLatin1Char('A')) && config.PIN == QStringLiteral("AAAAAA");
        const bool allB =
            config.deviceName == QString(20000, QLatin1Char('B')) && config.PIN == QStringLiteral("BBBBBB");
        QVERIFY2(allA || allB, qPrintable(QStringLiteral("round %1: torn or unreadable file").arg(round)));
    }
}

QTEST_GUILESS_MAIN(TestConfigCrash)
#include "tst_configcrash.moc"
