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

    for (const QString &dir : {QStringLiteral("data"), QStringLiteral("tmp_client_dir"), QStringLiteral("lib")})
        QVERIFY2(QFileInfo(Paths::dataPath() + QLatin1Char('/') + dir).isDir(), qPrintable(dir));

    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString first = QString::fromUtf8(file.readLine()).trimmed();
    QVERIFY2(QRegularExpression(QStringLiteral(R"(^\[        0\|[EWIVD]\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} .+$)"))
                 .match(first)
                 .hasMatch(),
             qPrintable(first));

    process.terminate();
    QVERIFY(process.waitForFinished(10000));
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

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
