/*
 * Tests AuditTrail, which writes each AuditEntry as one compact JSON line and puts answers with a
 * picture in a separate file named by picturesPath. The main file rotates by size into numbered
 * copies. The trail keeps the newest RecentKept entries in memory and rebuilds them from the
 * newest files on a restart. Picture lines are dropped by age when a trail starts, not by
 * rotation. Each trail sits in its own scope, so it is destroyed before the files are read or
 * before a second trail opens the same path.
 */
#include "modules/audit/audittrail.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

class TestAuditTrail : public QObject
{
    Q_OBJECT

private slots:
    void entriesAreOneJsonLineEach_data();
    void entriesAreOneJsonLineEach();
    void newestHundredSurviveRotationAndRestart();
    void picturesAreKeptByAge();
};

namespace {
// Parses one JSON object for each non-empty line. A missing file gives an empty list, and the
// empty piece after the final line break is skipped.
QList<QJsonObject> readLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QJsonObject> lines;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.isEmpty())
            lines.append(QJsonDocument::fromJson(line).object());
    }
    return lines;
}

AuditEntry entry(qint64 id)
{
    AuditEntry e;
    // The time is 10:00 UTC plus id seconds, so entry 12 shows 10:00:12.000Z. The byte count of
    // 100 + id keeps entries apart.
    e.time = QDateTime(QDate(2026, 12, 13), QTime(10, 0), Qt::UTC).addSecs(id);
    e.command = QStringLiteral("Logcat");
    e.id = id;
    e.bytes = 100 + id;
    return e;
}
} // namespace

void TestAuditTrail::entriesAreOneJsonLineEach_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("expected");

    // Keys come out sorted, and the picture fields sit together under "picture". Fields that a
    // kind does not set are left out, such as reason for a sent answer or picture for a refusal.
    QTest::newRow("blurred picture") << 0
                                     << QByteArray(
                                            R"({"bytes":52000,"command":"Image","id":12,"picture":{"blurred":true,)"
                                            R"("faces":2,"height":480,"width":640},"result":"sent",)"
                                            R"("time":"2026-12-13T10:00:12.000Z"})");
    QTest::newRow("refused") << 1
                             << QByteArray(R"({"bytes":140,"command":"Image","id":12,"reason":"Device is frozen",)"
                                           R"("result":"refused","time":"2026-12-13T10:00:12.000Z"})");
    QTest::newRow("link down") << 2
                               << QByteArray(R"({"bytes":0,"command":"Settings","id":12,)"
                                             R"("reason":"Not connected to the server","result":"unsent",)"
                                             R"("time":"2026-12-13T10:00:12.000Z"})");
}

void TestAuditTrail::entriesAreOneJsonLineEach()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, expected);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("audit.jsonl"));
    AuditEntry e = entry(12);
    e.command = QStringLiteral("Image");
    // Kind 0 fills in the picture fields and keeps the default result, which is sent. Kinds 1 and
    // 2 set refused and unsent, each with a reason.
    if (kind == 0) {
        e.bytes = 52000;
        e.width = 640;
        e.height = 480;
        e.faces = 2;
        e.blurred = true;
    } else if (kind == 1) {
        e.bytes = 140;
        e.result = AuditEntry::Result::Refused;
        e.reason = QStringLiteral("Device is frozen");
    } else {
        e.command = QStringLiteral("Settings");
        e.bytes = 0;
        e.result = AuditEntry::Result::Unsent;
        e.reason = QStringLiteral("Not connected to the server");
    }
    {
        // The trail is destroyed at the brace, before the file is read.
        AuditTrail trail(path);
        QVERIFY(trail.append(e));
    }
    // The lines of pictures have a file of their own.
    QFile file(e.hasPicture() ? AuditTrail::picturesPath(path) : path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Exactly one line, ending in a line break.
    QCOMPARE(file.readAll(), expected + '\n');
    // What is read back is what was written.
    QCOMPARE(AuditEntry::fromJson(QJsonDocument::fromJson(expected).object()).toJson(), e.toJson());
}

void TestAuditTrail::newestHundredSurviveRotationAndRestart()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("audit.jsonl"));
    // A small limit: the file rotates every few entries, two copies are kept.
    constexpr std::uint64_t LimitBytes = 4000;
    {
        // A limit of 4000 bytes with two rotated copies kept.
        AuditTrail trail(path, LimitBytes, 2);
        // 130 entries, 30 more than the list keeps, so ids 1 to 30 fall out of it.
        for (qint64 id = 1; id <= 130; ++id)
            trail.append(entry(id));
        const QList<AuditEntry> recent = trail.recent();
        QCOMPARE(recent.size(), AuditTrail::RecentKept);
        QCOMPARE(recent.first().id, qint64(31));
        QCOMPARE(recent.last().id, qint64(130));
        const QJsonArray shown = trail.recentJson();
        // recentJson lists the newest entry first, the reverse of recent().
        QCOMPARE(shown.first().toObject().value(QStringLiteral("id")).toInt(), 130);
    }
    QVERIFY(QFile::exists(path + QStringLiteral(".1")));
    QVERIFY(QFile::exists(path + QStringLiteral(".2")));
    QVERIFY(!QFile::exists(path + QStringLiteral(".3")));
    QVERIFY(QFileInfo(path).size() <= qint64(LimitBytes) + 200);
    // Appended, never rewritten: the newest file ends with the last entry.
    QCOMPARE(readLines(path).last().value(QStringLiteral("id")).toInt(), 130);

    // After a restart the list shows what the newest files hold, oldest lost first.
    AuditTrail again(path, LimitBytes, 2);
    const QList<AuditEntry> reloaded = again.recent();
    // The reload takes lines only from the .1 copy and the current file, capped at RecentKept. The
    // older .2 copy is not read.
    const int onDisk = readLines(path + QStringLiteral(".1")).size() + readLines(path).size();
    QCOMPARE(reloaded.size(), std::min(onDisk, AuditTrail::RecentKept));
    QCOMPARE(reloaded.last().id, qint64(130));
    // An entry appended after the restart goes to the end of the current file and of the list.
    again.append(entry(131));
    QCOMPARE(again.recent().last().id, qint64(131));
    QCOMPARE(readLines(path).last().value(QStringLiteral("id")).toInt(), 131);
}

void TestAuditTrail::picturesAreKeptByAge()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("audit.jsonl"));
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const auto picture = [&now](qint64 id, int daysAgo) {
        AuditEntry e = entry(id);
        e.command = QStringLiteral("Image");
        e.time = now.addDays(-daysAgo);
        e.width = 640;
        e.height = 480;
        return e;
    };
    {
        AuditTrail trail(path, 4000, 2);
        // One day younger than the kept age, so it must survive.
        QVERIFY(trail.append(picture(2, AuditTrail::PictureKeptDays - 1)));
        // Thousands of cheap answers rotate the trail many times over.
        for (qint64 id = 10; id < 2010; ++id)
            QVERIFY(trail.append(entry(id)));
        QCOMPARE(trail.recent().last().id, qint64(2009));
    }
    // Many rotations still leave only two copies.
    QVERIFY(QFile::exists(path + QStringLiteral(".2")));
    QVERIFY(!QFile::exists(path + QStringLiteral(".3")));
    const auto ids = [](const QList<QJsonObject> &lines) {
        QList<int> found;
        for (const QJsonObject &line : lines)
            found.append(line.value(QStringLiteral("id")).toInt());
        return found;
    };
    // Rotating the main file left the pictures file alone: its one line is still there.
    QCOMPARE(ids(readLines(AuditTrail::picturesPath(path))), (QList<int>{2}));

    // A line past the kept days goes at the next start; the younger one stays.
    {
        QFile pictures(AuditTrail::picturesPath(path));
        QVERIFY(pictures.open(QIODevice::Append));
        // Written straight into the file behind the trail's back, one day past the kept age.
        pictures.write(
            QJsonDocument(picture(1, AuditTrail::PictureKeptDays + 1).toJson()).toJson(QJsonDocument::Compact) + '\n');
    }
    // Starting the trail drops the old line and keeps id 2.
    AuditTrail again(path, 4000, 2);
    QCOMPARE(ids(readLines(AuditTrail::picturesPath(path))), (QList<int>{2}));
    // A new picture is written after the kept one, and recent() shows it last.
    QVERIFY(again.append(picture(3, 0)));
    QCOMPARE(ids(readLines(AuditTrail::picturesPath(path))), (QList<int>{2, 3}));
    QCOMPARE(again.recent().last().id, qint64(3));
}

QTEST_GUILESS_MAIN(TestAuditTrail)
#include "tst_audittrail.moc"
