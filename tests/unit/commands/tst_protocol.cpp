#include "modules/commands/command.h"

#include "modules/commands/serverrequestonly.h"

#include <QJsonDocument>
#include <QtTest>

class TestProtocol : public QObject
{
    Q_OBJECT

private slots:
    void readId_data();
    void readId();
    void errorMessage();
};

void TestProtocol::readId_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<qint64>("id");

    QTest::newRow("small") << QByteArray(R"({"id":7})") << true << qint64(7);
    QTest::newRow("written as float") << QByteArray(R"({"id":7.0})") << true << qint64(7);
    QTest::newRow("negative") << QByteArray(R"({"id":-3})") << true << qint64(-3);
    QTest::newRow("beyond 32 bits") << QByteArray(R"({"id":4294967297})") << true << qint64(4294967297LL);
    QTest::newRow("largest") << QByteArray(R"({"id":9223372036854775807})") << true
                             << std::numeric_limits<qint64>::max();
    QTest::newRow("fraction") << QByteArray(R"({"id":7.5})") << false << qint64(0);
    QTest::newRow("beyond 64 bits") << QByteArray(R"({"id":1e19})") << false << qint64(0);
    QTest::newRow("far beyond 64 bits") << QByteArray(R"({"id":-1e300})") << false << qint64(0);
    QTest::newRow("string") << QByteArray(R"({"id":"7"})") << false << qint64(0);
    QTest::newRow("missing") << QByteArray(R"({})") << false << qint64(0);
}

void TestProtocol::readId()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, valid);
    QFETCH(qint64, id);

    int64_t read = 0;
    QCOMPARE(Protocol::readId(QJsonDocument::fromJson(json).object().value(QStringLiteral("id")), read), valid);
    if (valid)
        QCOMPARE(static_cast<qint64>(read), id);
}

void TestProtocol::errorMessage()
{
    const Image image(12, ServerRequestOnly::RequestReceived, nullptr);
    QCOMPARE(
        image.makeError(2, QStringLiteral("No camera")),
        QJsonDocument::fromJson(R"({"id":12,"type":"Error","command":"Image","Error":"No camera","Code":2})").object());
}

QTEST_GUILESS_MAIN(TestProtocol)
#include "tst_protocol.moc"
