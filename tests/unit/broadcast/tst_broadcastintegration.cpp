/*
 * Checks BroadcastIntegration, which while started repeatedly asks the analytics worker for
 * persons and hands each answer to its sender as PersonsFormat JSON text. FakeAnalyticsWorker
 * counts getPersons calls and answers them, RecordingBroadcastSender keeps each text, and
 * LogCapture collects log lines. Answers are converted whoever asked, so a direct getPersons call
 * also yields a text while started.
 */
#include "modules/broadcast/broadcastintegration.h"
#include "modules/httpserver/personsformat.h"

#include "fakeanalyticsworker.h"
#include "logcapture.h"
#include "recordingbroadcastsender.h"

#include <QtTest>

class TestBroadcastIntegration : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void pollsWhileStarted();
    void startTwiceConvertsEachAnswerOnce();
    void traceLines();
};

// Registered under this spelled-out name so the meta-type system can carry person lists in signal
// arguments, as queued connections require.
void TestBroadcastIntegration::initTestCase() { qRegisterMetaType<std::vector<PersonInfo>>("std::vector<PersonInfo>"); }

void TestBroadcastIntegration::pollsWhileStarted()
{
    FakeAnalyticsWorker worker;
    PersonInfo person;
    person.id = 3;
    person.size = 0.5f;
    worker.setPersons({person}, QSize(320, 240));
    BroadcastIntegration integration(&worker, 20);
    auto sender = QSharedPointer<RecordingBroadcastSender>::create();
    integration.setSender(sender);

    // Before start no request is made, however long the test waits.
    QTest::qWait(100);
    QCOMPARE(worker.getPersonsCalls(), 0);

    integration.start();
    QTRY_VERIFY(worker.getPersonsCalls() >= 3);
    QTRY_VERIFY(sender->texts.size() >= 3);
    QCOMPARE(sender->texts.first(), QString::fromUtf8(PersonsFormat::personsJson({person}, QSize(320, 240))));

    // The first wait lets a request already under way finish; after it, both counts must hold for
    // the next 150 ms.
    integration.stop();
    QTest::qWait(50);
    const int calls = worker.getPersonsCalls();
    const int texts = sender->texts.size();
    QTest::qWait(150);
    QCOMPARE(worker.getPersonsCalls(), calls);
    // Answers to other askers (the HTTP API) are no longer converted either.
    worker.getPersons();
    QTest::qWait(50);
    QCOMPARE(sender->texts.size(), texts);
}

void TestBroadcastIntegration::startTwiceConvertsEachAnswerOnce()
{
    FakeAnalyticsWorker worker;
    // With 60000 no poll falls within the test, so only explicit getPersons calls produce answers.
    BroadcastIntegration integration(&worker, 60000);
    auto sender = QSharedPointer<RecordingBroadcastSender>::create();
    integration.setSender(sender);

    // A second start must not attach twice: one answer yields exactly one text, and the later wait
    // would catch a duplicate. The expected text is the format's rendering of an empty persons
    // list.
    integration.start();
    integration.start();
    worker.getPersons();
    QTRY_COMPARE(sender->texts.size(), 1);
    QTest::qWait(50);
    QCOMPARE(sender->texts, QStringList{QStringLiteral("{\n    \"persons\": [\n    ]\n}\n")});
}

void TestBroadcastIntegration::traceLines()
{
    LogCapture log;
    {
        // Scoped so the integration is destroyed, and its destructor's trace line logged, before
        // the log is checked.
        FakeAnalyticsWorker worker;
        BroadcastIntegration integration(&worker, 60000);
        integration.start();
        integration.stop();
    }
    const QStringList signatures{QStringLiteral("BroadcastIntegration::BroadcastIntegration(const Analytics*, int, "
                                                "QObject*)"),
                                 QStringLiteral("void BroadcastIntegration::start()"),
                                 QStringLiteral("void BroadcastIntegration::stop()"),
                                 QStringLiteral("virtual BroadcastIntegration::~BroadcastIntegration()")};
    // Each function must have logged a debug line made of its full signature followed by ' {
    // //////////'.
    for (const QString &signature : signatures)
        QVERIFY2(log.contains('D', signature + QStringLiteral(" { //////////")), qPrintable(signature));
}

QTEST_GUILESS_MAIN(TestBroadcastIntegration)
#include "tst_broadcastintegration.moc"
