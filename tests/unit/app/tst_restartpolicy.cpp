/*
 * Checks RestartPolicy::decide, which turns a process exit code and the current argument list into
 * a restart choice, the arguments for the next start, whether restart registration is dropped, and
 * log lines. Rows mix low exit values with the 0x10 and 0x20 bits and with argument lists already
 * carrying flags.
 */
#include "app/restartpolicy.h"

#include <QtTest>

class TestRestartPolicy : public QObject
{
    Q_OBJECT

private slots:
    void decide_data();
    void decide();
};

void TestRestartPolicy::decide_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("restart");
    QTest::addColumn<QStringList>("newArguments");
    QTest::addColumn<bool>("unregister");

    // Only the program path; the expected new arguments never include it.
    const QStringList plain{"/opt/kestrelon"};
    QTest::newRow("normal end") << 0 << plain << false << QStringList() << true;
    // Unlike code 0, the 0x10 bit alone neither restarts nor unregisters.
    QTest::newRow("update bit alone") << 0x10 << plain << false << QStringList() << false;
    QTest::newRow("worker exit") << 1 << plain << true << QStringList{"-restart"} << false;
    QTest::newRow("update") << 0x17 << plain << true << QStringList{"-restart", "-update"} << false;
    QTest::newRow("ui lost node") << 0x27 << plain << true << QStringList{"-restart", "-failed"} << false;
    QTest::newRow("both flags") << 0x37 << plain << true << QStringList{"-restart", "-update", "-failed"} << false;
    QTest::newRow("hung thread") << 0x47 << plain << true << QStringList{"-restart"} << false;
    // Repeated "-restart" becomes one and "-update" appears once, while the unrelated "-f" keeps
    // its place: the result is {"-f", "-restart", "-update"}.
    QTest::newRow("flags once after several restarts")
        << 0x17 << QStringList{"/opt/kestrelon", "-f", "-restart", "-update", "-restart"} << true
        << QStringList{"-f", "-restart", "-update"} << false;
    // Code 0x47 lacks the 0x10 bit, so the "-update" left from the earlier start is dropped.
    QTest::newRow("an update asked for once is not asked again")
        << 0x47 << QStringList{"/opt/kestrelon", "-restart", "-update"} << true << QStringList{"-restart"} << false;
    QTest::newRow("started by a bare name")
        << 0x47 << QStringList{"kestrelon"} << true << QStringList{"-restart"} << false;
}

void TestRestartPolicy::decide()
{
    QFETCH(int, code);
    QFETCH(QStringList, arguments);
    const RestartDecision decision = RestartPolicy::decide(code, arguments, QStringLiteral("/opt/kestrelon"));
    QTEST(decision.restart, "restart");
    QTEST(decision.arguments, "newArguments");
    QTEST(decision.unregisterRestart, "unregister");
    if (decision.restart)
        QCOMPARE(decision.logLines.first(), QStringLiteral("Restart application /opt/kestrelon"));
    // Each flag's log line is expected exactly when its bit is set and a restart happens.
    QCOMPARE(decision.logLines.contains(QStringLiteral("Add 'updated' flag for restart")),
             bool(code & 0x10) && decision.restart);
    QCOMPARE(decision.logLines.contains(QStringLiteral("Add '-failed' flag for restart")),
             bool(code & 0x20) && decision.restart);
}

QTEST_GUILESS_MAIN(TestRestartPolicy)
#include "tst_restartpolicy.moc"
