/*
 * Unit tests for the request-line parser, the bounded line reader and the response framer, each
 * checked on fixed inputs with no socket involved. parseLine splits a line into a path and a
 * multi-map of query pairs, and its data rows settle which parts are percent-decoded and what
 * comes back for lines with no version or no space. RequestLineReader gets its input in segments,
 * each cut to the room it reports, under a 16-byte limit, and the test then reads its state and
 * collected line. frame is compared byte for byte with a complete response head.
 */
#include "modules/httpserver/httprequest.h"
#include "modules/httpserver/httpresponse.h"

#include <QtTest>

class TestHttpRequest : public QObject
{
    Q_OBJECT

private slots:
    void parseLine_data();
    void parseLine();
    void lastOccurrenceWins();
    void readerSegments_data();
    void readerSegments();
    void frame();
};

using Pairs = QList<QPair<QByteArray, QByteArray>>;
// Registering the ordered list lets it serve as a data column, so the comparison checks both the
// pairs and the order the parsed query yields them in.
Q_DECLARE_METATYPE(Pairs)

void TestHttpRequest::parseLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<Pairs>("query");

    QTest::newRow("plain") << QByteArray("GET /getPin HTTP/1.1\r") << QByteArray("/getPin") << Pairs{};
    QTest::newRow("query") << QByteArray("GET /getPin?format=json HTTP/1.1\r") << QByteArray("/getPin")
                           << Pairs{{"format", "json"}};
    QTest::newRow("key without equals") << QByteArray("GET /x?flag&a=1 HTTP/1.1\r") << QByteArray("/x")
                                        << Pairs{{"a", "1"}, {"flag", ""}};
    QTest::newRow("value decoded, key raw")
        << QByteArray("GET /x?n%20k=a%20b+c HTTP/1.1\r") << QByteArray("/x") << Pairs{{"n%20k", "a b+c"}};
    QTest::newRow("value with equals") << QByteArray("GET /x?a=b=c HTTP/1.1\r") << QByteArray("/x")
                                       << Pairs{{"a", "b=c"}};
    QTest::newRow("utf-8 value") << QByteArray("GET /x?name=%C3%A9 HTTP/1.1\r") << QByteArray("/x")
                                 << Pairs{{"name", QString::fromUtf8("\xC3\xA9").toLocal8Bit()}};
    QTest::newRow("second question mark dropped")
        << QByteArray("GET /x?a=1?b=2 HTTP/1.1\r") << QByteArray("/x") << Pairs{{"a", "1"}};
    QTest::newRow("path not decoded") << QByteArray("GET /get%50in HTTP/1.1\r") << QByteArray("/get%50in") << Pairs{};
    // Without a version after the path, the CR the reader keeps at the line's end stays in the
    // path.
    QTest::newRow("no version keeps CR") << QByteArray("GET /getPin\r") << QByteArray("/getPin\r") << Pairs{};
    QTest::newRow("no space at all") << QByteArray("/getPin\r") << QByteArray("/getPin\r") << Pairs{};
    QTest::newRow("empty line") << QByteArray("\r") << QByteArray("\r") << Pairs{};
}

void TestHttpRequest::parseLine()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, path);
    QFETCH(Pairs, query);

    const HttpRequestLine parsed = HttpRequest::parseLine(line);
    QCOMPARE(parsed.path, path);
    Pairs actual;
    // The pairs are copied into a list so that duplicate keys and their order are part of the
    // comparison.
    for (auto it = parsed.query.cbegin(); it != parsed.query.cend(); ++it)
        actual.append({it.key(), it.value()});
    QCOMPARE(actual, query);
}

void TestHttpRequest::lastOccurrenceWins()
{
    // Both "format" pairs are kept (count 2), and value() returns the one later in the request,
    // "json"; its third argument is what a missing key gives.
    const HttpRequestLine parsed = HttpRequest::parseLine("GET /getPin?format=text&x=1&format=json HTTP/1.1\r");
    QCOMPARE(parsed.query.count("format"), 2);
    QCOMPARE(HttpRequest::value(parsed.query, "format"), QByteArray("json"));
    QCOMPARE(HttpRequest::value(parsed.query, "missing", "text"), QByteArray("text"));
}

void TestHttpRequest::readerSegments_data()
{
    QTest::addColumn<QList<QByteArray>>("segments");
    QTest::addColumn<int>("state");
    QTest::addColumn<QByteArray>("line");

    // The states are stored as int because the data column holds an int, not the enum.
    const int complete = int(RequestLineReader::State::Complete);
    const int tooLong = int(RequestLineReader::State::TooLong);
    const int needMore = int(RequestLineReader::State::NeedMore);
    QTest::newRow("one segment") << QList<QByteArray>{"GET / HTTP/1.1\r\nHost: x\r\n"} << complete
                                 << QByteArray("GET / HTTP/1.1\r");
    // A CR that ends one segment and an LF that starts the next still complete the line, and the
    // stored line keeps the CR but not the LF.
    QTest::newRow("CR and LF apart") << QList<QByteArray>{"GET / HTTP/1.1\r", "\nHost"} << complete
                                     << QByteArray("GET / HTTP/1.1\r");
    QTest::newRow("no line end yet") << QList<QByteArray>{"GET /", "getPin"} << needMore << QByteArray("GET /getPin");
    // Only CR followed by LF ends a line, so a bare LF is kept as ordinary content.
    QTest::newRow("bare LF is no line end") << QList<QByteArray>{"GET /\n", "x"} << needMore << QByteArray("GET /\nx");
    // With a limit of 16, sixteen bytes before CR LF complete the line, so the limit counts the
    // bytes before the line end; seventeen give TooLong and an empty line.
    QTest::newRow("exactly the limit") << QList<QByteArray>{QByteArray(16, 'a') + "\r\n"} << complete
                                       << QByteArray(16, 'a') + "\r";
    QTest::newRow("over the limit") << QList<QByteArray>{QByteArray(17, 'a') + "\r\n"} << tooLong << QByteArray();
    // 10 + 8 bytes with no line end pass the 16-byte limit, so TooLong is reached without ever
    // seeing CR LF.
    QTest::newRow("over the limit without end")
        << QList<QByteArray>{QByteArray(10, 'a'), QByteArray(8, 'a')} << tooLong << QByteArray();
}

void TestHttpRequest::readerSegments()
{
    QFETCH(QList<QByteArray>, segments);
    QFETCH(int, state);
    QFETCH(QByteArray, line);

    RequestLineReader reader(16);
    for (const QByteArray &segment : segments)
        reader.feed(segment.left(reader.room()));
    QCOMPARE(int(reader.state()), state);
    QCOMPARE(reader.line(), line);
}

void TestHttpRequest::frame()
{
    // An empty body gives "Content-Length: 0" and the frame ends at the blank line, with the
    // headers always in this fixed order.
    QCOMPARE(HttpResponse::frame(QStringLiteral("200 OK"), QStringLiteral("text/plain"), {}),
             QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\n"
                        "Connection: close\r\nContent-Length: 0\r\n\r\n"));
    QCOMPARE(HttpResponse::frame(QStringLiteral("404 Not Found"), QStringLiteral("text/plain"), "abc"),
             QByteArray("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nAccess-Control-Allow-Origin: *\r\n"
                        "Connection: close\r\nContent-Length: 3\r\n\r\nabc"));
}

QTEST_GUILESS_MAIN(TestHttpRequest)
#include "tst_httprequest.moc"
