#include "common/constants.h"
#include "common/paths.h"
#include "testenv.h"
#include "tiedprocess.h"

#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

// The real program: directories, log file, single-instance behaviour.
class TestStartup : public QObject
{
    Q_OBJECT

private slots:
    void firstStartPreparesDataPath();
    void secondStartTellsRunningInstanceAndExits();
    void lockHeldAndNobodyAnswersGivesUp();
    void simultaneousStartsLeaveOne();
    void failedStartEndsAndFreesTheLock();

private:
    static QString program() { return qEnvironmentVariable("KESTRELON_PROGRAM"); }
};

void TestStartup::firstStartPreparesDataPath()
{
    TiedProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KESTRELON_LOG"), QStringLiteral("I"));
    // Nobody listens there, so no other test's server is disturbed by this program's connection attempts.
    environment.insert(QStringLiteral("KESTRELON_SERVER"), QStringLiteral("127.0.0.1:%1").arg(TestEnv::freePort()));
    process.setProcessEnvironment(environment);
    process.start(program(), QStringList());
    QVERIFY(process.waitForStarted());
    const QString log = Paths::dataPath() + QStringLiteral("/kestrelon.log");
    QTRY_VERIFY_WITH_TIMEOUT(QFile(log).size() > 0, 10000);
    QTest::qWait(300);
    QCOMPARE(process.state(), QProcess::Running); // keeps running
    // What only an update needs is loaded when an update comes, not with every start.
    QFile maps(QStringLiteral("/proc/%1/maps").arg(process.processId()));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    QVERIFY(!maps.readAll().contains("libcrypto"));

    for (const QString &dir : {QStringLiteral("data"), QStringLiteral("tmp_client_dir"), QStringLiteral("lib")})
        QVERIFY2(QFileInfo(Paths::dataPath() + QLatin1Char('/') + dir).isDir(), qPrintable(dir));

    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString first = QString::fromUtf8(file.readLine()).trimmed();
    QVERIFY2(QRegularExpression(QStringLiteral(R"(^\[        0\|[EWIVD]\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} .+$)"))
                 .match(first)
                 .hasMatch(),
             qPrintable(first));

    // Asked to end, as at the end of the desktop session: a normal end through the usual stop, no restart.
    process.terminate();
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    QVERIFY(file.seek(0));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QStringList end{QStringLiteral("Asked to end: quit"), QStringLiteral("Stop application"),
                          QStringLiteral("Exit with code 0"), QStringLiteral("Application unregistered to restart")};
    QStringList seen;
    for (const QString &line : lines) {
        for (const QString &step : end) {
            if (line.endsWith(QLatin1Char(' ') + step))
                seen << step;
        }
    }
    QCOMPARE(seen, end);
    QVERIFY2(lines.last().endsWith(end.last()), qPrintable(lines.last()));
}

void TestStartup::secondStartTellsRunningInstanceAndExits()
{
    // Stand in for a running instance: hold its lock and listen where its window listens.
    QLockFile lock(Paths::lockFile());
    QVERIFY(lock.tryLock(0));
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost, 1489));
    int connections = 0;
    connect(&listener, &QTcpServer::newConnection, this, [&] {
        while (QTcpSocket *socket = listener.nextPendingConnection()) {
            ++connections;
            socket->deleteLater();
        }
    });

    TiedProcess second;
    QElapsedTimer timer;
    timer.start();
    second.start(program(), QStringList());
    QTRY_COMPARE_WITH_TIMEOUT(second.state(), QProcess::NotRunning, 10000);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QTRY_COMPARE(connections, 1);
    QVERIFY(timer.elapsed() < 5000);
}

void TestStartup::lockHeldAndNobodyAnswersGivesUp()
{
    QLockFile lock(Paths::lockFile());
    QVERIFY(lock.tryLock(0));
    TiedProcess second;
    second.start(program(), QStringList());
    QVERIFY(second.waitForFinished(20000));
    QCOMPARE(second.exitCode(), 0);
}

void TestStartup::simultaneousStartsLeaveOne()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KESTRELON_SERVER"), QStringLiteral("127.0.0.1:%1").arg(TestEnv::freePort()));
    constexpr int Copies = 6;
    // The window between taking the lock and holding it is short: several rounds give a race many chances.
    for (int round = 0; round < 4; ++round) {
        std::vector<std::unique_ptr<TiedProcess>> copies;
        for (int i = 0; i < Copies; ++i) {
            copies.push_back(std::make_unique<TiedProcess>());
            copies.back()->setProcessEnvironment(environment);
        }
        for (auto &copy : copies)
            copy->start(program(), QStringList());
        for (auto &copy : copies)
            QVERIFY(copy->waitForStarted());

        const auto running = [&copies] {
            return std::count_if(copies.begin(), copies.end(),
                                 [](const auto &copy) { return copy->state() != QProcess::NotRunning; });
        };
        QTRY_COMPARE_WITH_TIMEOUT(running(), 1L, 20000);
        // The survivor has had time to take everything a first instance takes; it still runs alone.
        QTest::qWait(1000);
        QCOMPARE(running(), 1L);
        for (auto &copy : copies) {
            if (copy->state() == QProcess::NotRunning) {
                QCOMPARE(copy->exitStatus(), QProcess::NormalExit);
                QCOMPARE(copy->exitCode(), 0);
            } else {
                copy->terminate();
                QVERIFY(copy->waitForFinished(10000));
            }
        }
    }
}

void TestStartup::failedStartEndsAndFreesTheLock()
{
    // Something that is no socket sits where the client would host the link to the GUI, so the GUI finds no
    // client to show.
    const QString blocker = Paths::localServerName(Constants::remoteObjectsSocketName);
    QVERIFY(QDir().mkpath(blocker + QStringLiteral("/in-the-way")));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KESTRELON_LOG"), QStringLiteral("I"));
    environment.insert(QStringLiteral("KESTRELON_SERVER"), QStringLiteral("127.0.0.1:%1").arg(TestEnv::freePort()));
    TiedProcess process;
    process.setProcessEnvironment(environment);
    process.start(program(), QStringList());
    const bool finished = process.waitForFinished(30000);
    QDir(blocker).removeRecursively();
    QVERIFY(finished);
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 8);

    QFile log(Paths::dataPath() + QStringLiteral("/kestrelon.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    QVERIFY(text.contains("Critcal error. No signal host."));
    QVERIFY(!text.contains("Restart application"));
    // The next start can take over.
    QLockFile lock(Paths::lockFile());
    QVERIFY(lock.tryLock(0));
}

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
