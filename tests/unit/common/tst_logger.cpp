#include "common/logger.h"

#include "common/redact.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

class TestLogger : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void lineFormat();
    void levelSelection_data();
    void levelSelection();
    void recentLinesAreBounded();
    void credentialsAreRedacted_data();
    void credentialsAreRedacted();
    void homePathIsShortened();
    void rotation_data();
    void rotation();
    void rotationByTimer();
    void unwritableLocationFallsBack();
    void programsStartedLaterDoNotInheritTheLog();

private:
    QString logPath() const { return m_dir->filePath(QStringLiteral("kestrelon.log")); }
    QString analyticsPath() const { return m_dir->filePath(QStringLiteral("analytics.log")); }
    static QStringList fileLines(const QString &path);
    static void writeFile(const QString &path, const QByteArray &content);

    // What a program started now holds open, as the paths behind its descriptors.
    static QString filesOfAStartedProgram();

    std::unique_ptr<QTemporaryDir> m_dir;
};

QString TestLogger::filesOfAStartedProgram()
{
    QProcess shell;
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("readlink /proc/$$/fd/*")});
    shell.waitForFinished(10000);
    return QString::fromLocal8Bit(shell.readAllStandardOutput());
}

void TestLogger::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    qunsetenv("KESTRELON_LOG");
}

void TestLogger::cleanup() { qunsetenv("KESTRELON_LOG"); }

QStringList TestLogger::fileLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void TestLogger::writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

void TestLogger::lineFormat()
{
    Logger logger(logPath(), analyticsPath());
    logger.write(Logger::Error, std::string("first ümlaut"));
    for (int i = 0; i < 10; ++i)
        logger.write(Logger::Warning, std::string("line"));
    logger.write(7, std::string("odd level"));

    const QStringList lines = fileLines(logPath());
    QCOMPARE(lines.size(), 11); // level 7 is above the default level
    QVERIFY2(
        QRegularExpression(QStringLiteral(R"(^\[        0\|E\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} first ümlaut$)"))
            .match(lines.first())
            .hasMatch(),
        qPrintable(lines.first()));
    QVERIFY(lines.at(10).startsWith(QStringLiteral("[       10|W] ")));
    QCOMPARE(Logger::levelLetter(0), 'U');
    QCOMPARE(Logger::levelLetter(9), 'U');
}

void TestLogger::levelSelection_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("level");
    QTest::addColumn<QByteArray>("blconf");

    QTest::newRow("unset") << QByteArray() << 2 << QByteArray("W");
    QTest::newRow("E") << QByteArray("E") << 1 << QByteArray("E");
    QTest::newRow("I") << QByteArray("I") << 3 << QByteArray("I");
    QTest::newRow("V") << QByteArray("V") << 4 << QByteArray("V");
    QTest::newRow("D") << QByteArray("D") << 5 << QByteArray("D");
    QTest::newRow("lower case") << QByteArray("d") << 2 << QByteArray("W");
    QTest::newRow("word") << QByteArray("debug") << 2 << QByteArray("W");
}

void TestLogger::levelSelection()
{
    QFETCH(QByteArray, value);
    QFETCH(int, level);
    if (!value.isNull())
        qputenv("KESTRELON_LOG", value);

    Logger logger(logPath(), analyticsPath());
    QCOMPARE(logger.level(), level);
    QTEST(qgetenv("BLCONF"), "blconf");
    QCOMPARE(qEnvironmentVariable("BLCONF_FILE"), analyticsPath());
    QCOMPARE(qgetenv("BLCONF_FILE_SIZE"), QByteArray("5242880"));
    QCOMPARE(qgetenv("BLCONF_FILE_COUNT"), QByteArray("2"));

    logger.write(Logger::Debug, std::string("void f() { //////////"));
    logger.write(Logger::Error, std::string("error"));
    const QStringList lines = fileLines(logPath());
    QCOMPARE(lines.size(), level >= Logger::Debug ? 2 : 1);
}

void TestLogger::recentLinesAreBounded()
{
    Logger logger(logPath(), analyticsPath());
    for (int i = 0; i < 1001; ++i) {
        logger.write(Logger::Warning, "line " + std::to_string(i));
        logger.write(Logger::Debug, std::string("filtered"));
    }
    const QStringList recent = logger.getLog().split(QLatin1Char('\n'));
    QCOMPARE(recent.size(), 1001); // 1000 lines, each followed by a line break
    QVERIFY(recent.last().isEmpty());
    QVERIFY(recent.first().endsWith(QStringLiteral(" line 1")));
    QVERIFY(recent.first().startsWith(QStringLiteral("[        1|W]")));
    QVERIFY(recent.at(999).endsWith(QStringLiteral(" line 1000")));
    QVERIFY(!logger.getLog().contains(QStringLiteral("filtered")));
}

void TestLogger::credentialsAreRedacted_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    QTest::newRow("no url") << "user:secret@host"
                            << "user:secret@host";
    QTest::newRow("no login") << "rtsp://10.0.0.5:554/live"
                              << "rtsp://10.0.0.5:554/live";
    QTest::newRow("user only") << "rtsp://token@cam/live"
                               << "rtsp://token@cam/live";
    QTest::newRow("password") << "rtsp://u:secret@10.0.0.5:554/live"
                              << "rtsp://u:***@10.0.0.5:554/live";
    QTest::newRow("@ in the password") << "rtsp://u:se@cret@cam"
                                       << "rtsp://u:***@cam";
    QTest::newRow("@ in the path") << "http://cam:80/a@b"
                                   << "http://cam:80/a@b";
    QTest::newRow("in JSON, twice") << R"({"StreamUrl": "rtsp://a:one@x/1", "Other": "http://b:two@y?q=1"})"
                                    << R"({"StreamUrl": "rtsp://a:***@x/1", "Other": "http://b:***@y?q=1"})";
    QTest::newRow("in a sentence") << "Could not open rtsp://u:p@h now"
                                   << "Could not open rtsp://u:***@h now";
}

void TestLogger::credentialsAreRedacted()
{
    QFETCH(QString, text);
    QTEST(Redact::credentials(text), "expected");

    // Whatever writes the line, the log never holds the password.
    Logger logger(logPath(), analyticsPath());
    logger.write(Logger::Error, text);
    QFETCH(QString, expected);
    QVERIFY2(fileLines(logPath()).value(0).endsWith(QLatin1Char(' ') + expected),
             qPrintable(fileLines(logPath()).value(0)));
    QVERIFY(logger.getLog().trimmed().endsWith(QLatin1Char(' ') + expected));
}

void TestLogger::homePathIsShortened()
{
    const QString home = QDir::homePath();
    QCOMPARE(Redact::homePath(QStringLiteral("Application data path: ") + home + QStringLiteral("/.local/share/K")),
             QStringLiteral("Application data path: ~/.local/share/K"));
    QCOMPARE(Redact::homePath(home + QStringLiteral("\n") + home), QStringLiteral("~\n~"));
    QCOMPARE(Redact::homePath(home + QStringLiteral("x/y")), home + QStringLiteral("x/y"));
}

void TestLogger::rotation_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("rotates");

    QTest::newRow("at the limit") << 5242880 << false;
    QTest::newRow("one byte over") << 5242881 << true;
}

void TestLogger::rotation()
{
    QFETCH(int, size);
    QFETCH(bool, rotates);
    writeFile(logPath(), QByteArray(size, 'x'));
    writeFile(logPath() + QStringLiteral(".1"), "old one");
    writeFile(logPath() + QStringLiteral(".2"), "old two");

    Logger logger(logPath(), analyticsPath(), 3600 * 1000);
    logger.checkRotate();
    logger.write(Logger::Error, std::string("after"));

    if (rotates) {
        QCOMPARE(QFileInfo(logPath() + QStringLiteral(".1")).size(), qint64(size));
        QCOMPARE(fileLines(logPath() + QStringLiteral(".2")), QStringList{QStringLiteral("old one")});
        QCOMPARE(fileLines(logPath()).size(), 1);
        QVERIFY(fileLines(logPath()).first().endsWith(QStringLiteral(" after")));
    } else {
        QCOMPARE(fileLines(logPath() + QStringLiteral(".1")), QStringList{QStringLiteral("old one")});
        QCOMPARE(fileLines(logPath() + QStringLiteral(".2")), QStringList{QStringLiteral("old two")});
        QVERIFY(QFileInfo(logPath()).size() > size);
    }
}

void TestLogger::rotationByTimer()
{
    writeFile(logPath(), QByteArray(5242881, 'x'));
    Logger logger(logPath(), analyticsPath(), 20);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(logPath() + QStringLiteral(".1")), 5000);
    QTRY_COMPARE(QFileInfo(logPath()).size(), qint64(0));
}

void TestLogger::unwritableLocationFallsBack()
{
    const QString missing = m_dir->filePath(QStringLiteral("no/such/dir/kestrelon.log"));
    Logger logger(missing, analyticsPath(), 20);
    logger.write(Logger::Error, std::string("still kept"));
    QTest::qWait(60); // a rotation check without a file must be harmless
    QVERIFY(!QFileInfo::exists(missing));
    QVERIFY(logger.getLog().contains(QStringLiteral("still kept")));
}

void TestLogger::programsStartedLaterDoNotInheritTheLog()
{
    // Over the rotation limit, so the file is reopened once as well.
    writeFile(logPath(), QByteArray(5242881, 'x'));
    Logger logger(logPath(), analyticsPath(), 3600 * 1000);
    logger.write(Logger::Error, std::string("before"));
    QVERIFY(filesOfAStartedProgram().contains(QStringLiteral("pipe:")));
    QVERIFY2(!filesOfAStartedProgram().contains(logPath()), qPrintable(filesOfAStartedProgram()));
    logger.checkRotate();
    logger.write(Logger::Error, std::string("after"));
    QVERIFY(QFileInfo::exists(logPath() + QStringLiteral(".1")));
    QVERIFY2(!filesOfAStartedProgram().contains(logPath()), qPrintable(filesOfAStartedProgram()));
}

QTEST_GUILESS_MAIN(TestLogger)
#include "tst_logger.moc"
