/*
 * Checks AnswerAudit working as the answer gate of a CommandManager that reads from a transport
 * held in memory. request() pushes a Request message into the transport, and a manager signal
 * emitted inside withPicture answers it. The gate then records that answer in an AuditTrail and
 * either admits or refuses it, and takeSent() shows what reached the transport. init gives each
 * test a new temporary folder, a connected transport and a new manager, and cleanup drops the
 * manager before the transport it was built on. The details passed to withPicture go into the
 * lines written while its code runs.
 */
#include "modules/audit/answeraudit.h"

#include "memorywebsocketclient.h"
#include "modules/commands/serverrequestonly.h"

#include <QDir>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

// The audit as the command manager's gate, with the manager's real commands on a transport in memory.
class TestAnswerAudit : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void picturesInFlightKeepTheirDetails();
    void answersThatCannotBeRecordedAreRefused_data();
    void answersThatCannotBeRecordedAreRefused();

private:
    // Feeds the transport a Request message with this id and command, as if the server had sent
    // it.
    void request(qint64 id, const QString &command);

    std::unique_ptr<QTemporaryDir> m_dir;
    QSharedPointer<MemoryWebSocketClient> m_transport;
    std::unique_ptr<CommandManager> m_manager;
};

void TestAnswerAudit::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_transport = QSharedPointer<MemoryWebSocketClient>::create();
    m_transport->setConnected(true);
    m_manager = std::make_unique<CommandManager>(m_transport);
}

void TestAnswerAudit::cleanup()
{
    // The manager goes first, since it was built on the transport.
    m_manager.reset();
    m_transport.reset();
}

void TestAnswerAudit::request(qint64 id, const QString &command)
{
    m_transport->receive(QJsonObject{{QStringLiteral("id"), id},
                                     {QStringLiteral("type"), QStringLiteral("Request")},
                                     {QStringLiteral("command"), command}});
}

void TestAnswerAudit::picturesInFlightKeepTheirDetails()
{
    const auto trail = QSharedPointer<AuditTrail>::create(m_dir->filePath(QStringLiteral("audit.jsonl")));
    // The gate lambda holds the audit by reference, so the manager that keeps the gate must be
    // gone before the audit; cleanup resets it.
    AnswerAudit audit(trail);
    m_manager->setAnswerGate([&audit](const ServerAnswer &answer) { return audit.record(answer); });

    // Two requests wait when the first picture comes: it answers both, and both lines describe it.
    request(5, QStringLiteral("Image"));
    request(6, QStringLiteral("Image"));
    // The five fields are width, height, faces, blurred and scaled, in the order the loop below
    // compares them as a whole.
    const ScreenshotDetails details{1280, 720, 2, true, true};
    audit.withPicture(details, [this] { emit m_manager->imageResponse(QStringLiteral("cGljdHVyZQ==")); });
    // A picture after them answers nobody and records nothing.
    audit.withPicture({640, 480, 0, true, false}, [this] { emit m_manager->imageResponse(QStringLiteral("aW1n")); });

    const QList<QJsonObject> sent = m_transport->takeSent();
    QCOMPARE(sent.size(), 2);
    const QList<AuditEntry> lines = trail->recent();
    QCOMPARE(lines.size(), 2);
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(sent.at(i).value(QStringLiteral("type")).toString(), QStringLiteral("Response"));
        const AuditEntry &line = lines.at(i);
        QCOMPARE(line.id, qint64(5 + i));
        QCOMPARE(line.result, AuditEntry::Result::Sent);
        // The recorded size is the size of the message that was sent, as QJsonDocument::toJson
        // renders it.
        QCOMPARE(line.bytes, qint64(QJsonDocument(sent.at(i)).toJson().size()));
        QCOMPARE((ScreenshotDetails{line.width, line.height, line.faces, line.blurred, line.scaled}), details);
    }
    // The lines of pictures are on the disk in their own file.
    QCOMPARE(AuditTrail(m_dir->filePath(QStringLiteral("audit.jsonl"))).recent().size(), 2);
    QVERIFY(QFile::exists(AuditTrail::picturesPath(m_dir->filePath(QStringLiteral("audit.jsonl")))));
}

void TestAnswerAudit::answersThatCannotBeRecordedAreRefused_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("audited");

    QTest::newRow("Image") << "Image" << true;
    QTest::newRow("Logcat") << "Logcat" << true;
    QTest::newRow("Restart") << "Restart" << false;
}

void TestAnswerAudit::answersThatCannotBeRecordedAreRefused()
{
    QFETCH(QString, command);
    QFETCH(bool, audited);
    // A folder that is not there: no line can be written.
    const auto trail = QSharedPointer<AuditTrail>::create(m_dir->filePath(QStringLiteral("gone/audit.jsonl")));
    AnswerAudit audit(trail);
    m_manager->setAnswerGate([&audit](const ServerAnswer &answer) { return audit.record(answer); });

    // Request 7 waits, and all three answers are emitted, but only the one that matches its
    // command is sent.
    request(7, command);
    audit.withPicture({640, 480, 1, true, false}, [this] {
        emit m_manager->imageResponse(QStringLiteral("cGljdHVyZQ=="));
        emit m_manager->logcatResponse(QStringLiteral("bG9n"));
        emit m_manager->restartResponse();
    });

    const QList<QJsonObject> sent = m_transport->takeSent();
    QCOMPARE(sent.size(), 1);
    const QJsonObject answer = sent.first();
    QCOMPARE(answer.value(QStringLiteral("id")).toInt(), 7);
    // Image and Logcat answers need a line in the trail. When that line cannot be written, the
    // answer becomes an Error with the refusal text and carries no picture or log. Restart is not
    // audited and goes out as a Response.
    if (audited) {
        QCOMPARE(answer.value(QStringLiteral("type")).toString(), QStringLiteral("Error"));
        QCOMPARE(answer.value(QStringLiteral("Error")).toString(), ServerRequestOnly::NotAdmittedText);
        QVERIFY(!answer.contains(QStringLiteral("ImageString")));
        QVERIFY(!answer.contains(QStringLiteral("Log")));
    } else {
        QCOMPARE(answer.value(QStringLiteral("type")).toString(), QStringLiteral("Response"));
    }
    // Nothing was recorded for any of the three commands.
    QVERIFY(trail->recent().isEmpty());
}

QTEST_GUILESS_MAIN(TestAnswerAudit)
#include "tst_answeraudit.moc"
