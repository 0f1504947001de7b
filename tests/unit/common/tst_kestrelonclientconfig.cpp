#include "common/kestrelonclientconfig.h"
#include "common/logger.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrent>
#include <QtTest>

#include <atomic>

class TestKestrelonClientConfig : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void load_data();
    void load();
    void saveAndLoadRoundTrip();
    void saveDropsForeignKeys();
    void backgroundSaveIsReadAtOnceAndLandsOnDisk();
    void handWrittenFileLoads();
    void snapshotIsConsistentAcrossThreads();

private:
    QString path() const { return m_dir->filePath(QStringLiteral("kestrelon.conf")); }
    void writeFile(const QByteArray &content) const;
    static QString newLogSince(const QString &before);

    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestKestrelonClientConfig::init() { m_dir = std::make_unique<QTemporaryDir>(); }

void TestKestrelonClientConfig::writeFile(const QByteArray &content) const
{
    QFile file(path());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

QString TestKestrelonClientConfig::newLogSince(const QString &before)
{
    const QString now = Logger::instance()->getLog();
    return now.mid(before.size());
}

void TestKestrelonClientConfig::load_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<bool>("folderInItsPlace");
    QTest::addColumn<QString>("errorLine");
    QTest::addColumn<bool>("keptAsBad");

    const QString noFile =
        QStringLiteral("Could not open config file. File does not exist or data in file is corrupted");
    QTest::newRow("no file") << QByteArray() << false << noFile << false;
    QTest::newRow("empty file") << QByteArray("") << false << noFile << false;
    QTest::newRow("empty object") << QByteArray("[General]\njsonSettings={}\n") << false << "" << false;
    // Whatever cannot be read may hold a registered device's key: it is kept beside, and loading still ends.
    QTest::newRow("truncated json") << QByteArray("[General]\njsonSettings=\"{\\\"AnalyticsKey\\\":\\\"ab\"\n") << false
                                    << "Can not load config. Reason: " << true;
    QTest::newRow("no settings key") << QByteArray("[General]\nsomething=else\n") << false << noFile << true;
    QTest::newRow("unreadable") << QByteArray() << true << noFile << true;
}

void TestKestrelonClientConfig::load()
{
    QFETCH(QByteArray, file);
    QFETCH(bool, folderInItsPlace);
    QFETCH(QString, errorLine);
    QFETCH(bool, keptAsBad);
    if (!file.isNull())
        writeFile(file);
    if (folderInItsPlace)
        QVERIFY(QDir().mkpath(path()));

    KestrelonClientConfig config(path());
    config.deviceName = QStringLiteral("kept");
    QSignalSpy loaded(&config, &KestrelonClientConfig::loaded);
    const QString logBefore = Logger::instance()->getLog();
    config.load();

    QCOMPARE(loaded.count(), 1);
    QCOMPARE(config.deviceName, QStringLiteral("kept"));
    QVERIFY(config.autostart);
    QVERIFY(!config.minimize);
    QVERIFY(config.analyticsConfig == AnalyticsConfig());
    const QString log = newLogSince(logBefore);
    if (errorLine.isEmpty())
        QVERIFY2(!log.contains(QStringLiteral("|E]")), qPrintable(log));
    else
        QCOMPARE(log.split(QLatin1Char('\n')).filter(QStringLiteral("|E] ")).filter(errorLine).size(), 1);

    const QString bad = path() + QStringLiteral(".bad");
    QCOMPARE(QFileInfo::exists(bad), keptAsBad);
    if (!keptAsBad)
        return;
    QVERIFY2(log.contains(QStringLiteral("|E] ")) && log.contains(QStringLiteral("Kept as ") + bad), qPrintable(log));
    if (folderInItsPlace) {
        QVERIFY(QFileInfo(bad).isDir());
    } else {
        QFile kept(bad);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), file);
    }
    // The defaults written next leave the kept file alone.
    config.save();
    QVERIFY(QFileInfo(path()).isFile());
    QCOMPARE(QFileInfo(bad).isDir(), folderInItsPlace);
}

void TestKestrelonClientConfig::saveAndLoadRoundTrip()
{
    KestrelonClientConfig written(path());
    written.analyticsVersion = QStringLiteral("1.10.0");
    written.analyticsKey = QStringLiteral("key-123");
    written.PIN = QStringLiteral("AB12CD");
    written.deviceName = QStringLiteral("Kassenbereich Süd – 東京");
    written.analyticsSwitchedOff = true;
    written.autostart = false;
    written.minimize = true;
    written.analyticsConfig.cameraType = 4;
    written.analyticsConfig.streamUrl = QStringLiteral("sim://persons=3&seed=7");
    written.analyticsConfig.blurPicture = true;
    written.analyticsId = 42;
    written.localApiAddress = QStringLiteral("loopback");
    written.localApiOrigins = QStringLiteral("http://player.local https://signage.example");
    written.mqtt.enabled = true;
    written.mqtt.url = QStringLiteral("mqtts://broker.example:8883");
    written.mqtt.user = QStringLiteral("fleet");
    written.mqtt.password = QStringLiteral("pa55-w0rd-never-logged");
    written.mqtt.caFile = QStringLiteral("/etc/kestrelon/broker-ca.pem");
    written.mqtt.keepAliveS = 5;
    QSignalSpy saved(&written, &KestrelonClientConfig::saved);
    written.save();
    QCOMPARE(saved.count(), 1);

    KestrelonClientConfig read(path());
    const QString logBefore = Logger::instance()->getLog();
    read.load();
    const QString log = newLogSince(logBefore);
    QVERIFY2(log.contains(QStringLiteral("Data from config file: ")), qPrintable(log));
    QVERIFY2(!log.contains(written.mqtt.password), qPrintable(log));
    QVERIFY(read.mqtt == written.mqtt);
    QCOMPARE(read.toJson(), written.toJson());
    QCOMPARE(read.deviceName, written.deviceName);
    QCOMPARE(read.localApiOrigins, written.localApiOrigins);
    QCOMPARE(read.analyticsId, qint64(0));
    // Stored files of earlier runs rely on these names.
    QCOMPARE(written.toJson().keys(),
             (QStringList{"AnalyticsConfig", "AnalyticsKey", "AnalyticsSwitchedOff", "AnalyticsVersion", "Autostart",
                          "DeviceName", "LocalApiAddress", "LocalApiOrigins", "Minimize", "Mqtt", "PIN"}));
    QCOMPARE(written.toJson().value(QStringLiteral("Mqtt")).toObject().keys(),
             (QStringList{"AllowSelfSigned", "CaFile", "ClientId", "Enabled", "KeepAlive", "Password", "TopicPrefix",
                          "Url", "User"}));
    // Files from before these settings keep the API open, as it was, and publish nothing.
    KestrelonClientConfig older;
    older.fromJson(QJsonObject{{QStringLiteral("PIN"), QStringLiteral("AB12CD")}});
    QCOMPARE(older.localApiAddress, QStringLiteral("any"));
    QCOMPARE(older.localApiOrigins, QStringLiteral("*"));
    QVERIFY(!older.mqtt.enabled);
}

void TestKestrelonClientConfig::saveDropsForeignKeys()
{
    writeFile("[General]\nlegacyKey=1\njsonSettings={}\n\n[Window]\ngeometry=10\n");
    KestrelonClientConfig config(path());
    config.save();
    QSettings settings(path(), QSettings::IniFormat);
    QCOMPARE(settings.allKeys(), QStringList{QStringLiteral("jsonSettings")});
}

void TestKestrelonClientConfig::backgroundSaveIsReadAtOnceAndLandsOnDisk()
{
    {
        KestrelonClientConfig written(path());
        written.PIN = QStringLiteral("FIRST1");
        written.save();
        written.PIN = QStringLiteral("AB12CD");
        written.analyticsConfig.streamUrl = QStringLiteral("sim://persons=1");
        QSignalSpy saved(&written, &KestrelonClientConfig::saved);
        written.saveInBackground();
        QCOMPARE(saved.count(), 1);

        // Read while the write (with its syncs) is most likely still under way: what is being written, not the
        // older file.
        KestrelonClientConfig read(path());
        read.load();
        QCOMPARE(read.PIN, QStringLiteral("AB12CD"));
        QCOMPARE(read.analyticsConfig.streamUrl, QStringLiteral("sim://persons=1"));
    }
    // The object waited for its write when it went: the file itself holds it (QSettings would answer from the
    // process's own cache).
    QFile file(path());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().contains("AB12CD"));
}

void TestKestrelonClientConfig::handWrittenFileLoads()
{
    writeFile(
        "[General]\n"
        "jsonSettings=\"{\\\"AnalyticsKey\\\":\\\"k1\\\",\\\"PIN\\\":\\\"XY34ZW\\\",\\\"DeviceName\\\":\\\"Lobby\\\","
        "\\\"Autostart\\\":false,\\\"AnalyticsConfig\\\":{\\\"CameraType\\\":4,"
        "\\\"StreamUrl\\\":\\\"sim://persons=2\\\",\\\"USBCameraConfig\\\":{\\\"CameraWidth\\\":1280}}}\"\n");
    KestrelonClientConfig config(path());
    QSignalSpy loaded(&config, &KestrelonClientConfig::loaded);
    config.load();
    QCOMPARE(loaded.count(), 1);
    QCOMPARE(config.analyticsKey, QStringLiteral("k1"));
    QCOMPARE(config.PIN, QStringLiteral("XY34ZW"));
    QCOMPARE(config.deviceName, QStringLiteral("Lobby"));
    QVERIFY(!config.autostart);
    QCOMPARE(config.analyticsConfig.cameraType, 4);
    QCOMPARE(config.analyticsConfig.streamUrl, QStringLiteral("sim://persons=2"));
    QCOMPARE(config.analyticsConfig.usbCameraConfig.cameraWidth, 1280);
    QCOMPARE(config.analyticsConfig.usbCameraConfig.cameraHeight, 480);
    QCOMPARE(config.snapshot().analyticsKey, QStringLiteral("k1"));
}

void TestKestrelonClientConfig::snapshotIsConsistentAcrossThreads()
{
    KestrelonClientConfig config(path());
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    QFuture<void> reader = QtConcurrent::run([&] {
        while (!done) {
            const ClientConfigSnapshot copy = config.snapshot();
            if (copy.analyticsKey.mid(1) != copy.PIN.mid(1))
                ++torn;
        }
    });
    for (int i = 0; i < 20000; ++i) {
        config.analyticsKey = QStringLiteral("k%1").arg(i);
        config.PIN = QStringLiteral("p%1").arg(i);
        emit config.changed();
    }
    done = true;
    reader.waitForFinished();
    QCOMPARE(torn.load(), 0);
    QCOMPARE(config.snapshot().PIN, QStringLiteral("p19999"));
}

QTEST_GUILESS_MAIN(TestKestrelonClientConfig)
#include "tst_kestrelonclientconfig.moc"
