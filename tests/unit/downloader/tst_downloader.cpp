/*
 * Drives the Downloader against a local development server, an HTTP proxy process, small
 * in-process TCP servers and a temporary target folder, then checks the outcome, the progress
 * reports, the captured log lines and what is left on disk. initTestCase starts the server and the
 * proxy once and writes a random 3000017-byte archive and a 400-byte prefix of it into the
 * server's downloads folder. init clears the proxy environment variables and empties the target
 * folder before each row. Each test builds its own Downloader and passes it to runDownload, which
 * turns the downloader's signals into an Outcome and runs the event loop until success, failure or
 * 20 s. EndlessServer supplies a body that never ends, and FileSizeLimit caps how large a written
 * file may grow, as a full disk would.
 */
#include "modules/downloader/downloader.h"

#include "devserverprocess.h"
#include "logcapture.h"
#include "tcprelay.h"
#include "testenv.h"
#include "tinyproxyprocess.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/resource.h>

namespace {

// Interval given to each Downloader's constructor. The timing rows measure against multiples of
// it: for example, 10 * 300 = 3000 ms is the least time the slow drip row may take, and tests that
// need no timing use 3000 ms as the interval.
constexpr int ShortIntervalMs = 300;

// Every byte is overwritten, so the buffer can start uninitialized. Random content makes it
// unlikely that a truncated or wrong file compares equal to the archive.
QByteArray randomBytes(int size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// Answers every request with `status` and a body that never ends.
class EndlessServer : public QObject
{
public:
    // Listens on port 0 so the system picks a free localhost port, which url() reads back. For
    // each connection it writes the status line and headers with no Content-Length. The
    // bytesWritten from that header write starts a refill chain that keeps the body going for as
    // long as the client reads.
    explicit EndlessServer(const QByteArray &status = "200 OK")
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this, status] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                // Parenting the socket to the server object ties its lifetime to the
                // EndlessServer, which the tests create on the stack.
                socket->setParent(this);
                socket->write("HTTP/1.1 " + status + "\r\nContent-Type: application/zip\r\nConnection: close\r\n\r\n");
                QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [socket] {
                    // Appends 64 KiB only while less than 256 KiB is still queued, so the pending
                    // data stays bounded while the stream never stops.
                    if (socket->bytesToWrite() < 256 * 1024)
                        socket->write(QByteArray(64 * 1024, 'x'));
                });
            }
        });
    }
    // The request path is never read by this server; only the port matters.
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/endless.zip").arg(m_server.serverPort()); }

private:
    QTcpServer m_server;
};

// Lowers the largest file this process may write, as a full disk would stop it, for one scope.
class FileSizeLimit
{
public:
    // Saves the current RLIMIT_FSIZE and SIGXFSZ handler, then lowers only the soft limit. SIGXFSZ
    // is ignored because by default going over the limit ends the process. With the signal
    // ignored, the write fails instead, and the disk-full row expects this to be reported as "File
    // too large".
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_saved);
        m_savedHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Restores the saved limit and handler, so code after the scope can write files of any size
    // again.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_savedHandler);
    }

private:
    rlimit m_saved{};
    void (*m_savedHandler)(int) = nullptr;
};

// Records what runDownload observed: which terminal signal came, and every progress report in
// order.
struct Outcome
{
    bool downloaded = false;
    bool failed = false;
    // Each report is {received, total, speed}. The first test compares received and total with the
    // archive size divided by 1000000.
    QList<QList<float>> progress;
    // Attempts made: each starts with progress (0, 0, 0).
    int attempts() const
    {
        int count = 0;
        for (const QList<float> &report : progress)
            count += report == QList<float>{0, 0, 0};
        return count;
    }
};

// The lambdas capture the local outcome by reference, so they are tied to a local context object
// and disconnect when the function returns. On the 20 s timeout it returns with neither flag set,
// which every caller's checks reject. plainHttp defaults to true because the development server is
// mostly reached over plain http.
Outcome runDownload(Downloader &downloader, const QString &url, const QString &path, bool plainHttp = true)
{
    constexpr int timeoutMs = 20000;
    downloader.setPlainHttpAllowed(plainHttp);
    Outcome outcome;
    // Receiver for the three connections below; destroying it at return cuts them before outcome
    // goes out of scope.
    QObject context;
    QObject::connect(&downloader, &Downloader::downloaded, &context, [&] { outcome.downloaded = true; });
    QObject::connect(&downloader, &Downloader::error, &context, [&] { outcome.failed = true; });
    QObject::connect(&downloader, &Downloader::progress, &context, [&](float receive, float total, float speed) {
        outcome.progress.append({receive, total, speed});
    });
    // Called only after the connections are made, so the opening (0, 0, 0) report is not missed.
    downloader.download(url, path);
    QElapsedTimer clock;
    clock.start();
    // qWait processes events, so network replies and the downloader's timers run while this loop
    // polls every 10 ms.
    while (!outcome.downloaded && !outcome.failed && clock.elapsed() < timeoutMs)
        QTest::qWait(10);
    return outcome;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    // Yields an empty array when the file cannot be opened, so a missing file simply compares
    // unequal.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestDownloader : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void downloadsThroughSystemProxyOrDirect_data();
    void downloadsThroughSystemProxyOrDirect();
    void triesProxiesInOrderThenDirect_data();
    void triesProxiesInOrderThenDirect();
    void slowAndEndlessAnswersEndInTime_data();
    void slowAndEndlessAnswersEndInTime();
    void unsoundAnswersFailWithoutTouchingTheTarget_data();
    void unsoundAnswersFailWithoutTouchingTheTarget();
    void fetchesOnlyOverHttpsOrSignedHttp_data();
    void fetchesOnlyOverHttpsOrSignedHttp();

private:
    QString serverUrl(const QString &name, const QString &query = {}) const;

    // Started once in initTestCase and shared by every row; serves the files under its data
    // directory.
    DevServerProcess m_server;
    TinyproxyProcess m_proxy;
    // Target folder for every download; init empties it between rows.
    QTemporaryDir m_target;
    // Content every successful download is compared against; small.zip holds its first 400 bytes.
    QByteArray m_archive;
};

void TestDownloader::initTestCase()
{
    QVERIFY(m_server.start());
    QVERIFY(m_proxy.start());
    QVERIFY(m_target.isValid());
    // 3 * 1000 * 1000 + 17 = 3000017 bytes. This is larger than the 1000000-byte maximum set in
    // the refusal rows and the 500000-byte write limit of the disk-full row.
    m_archive = randomBytes(3 * 1000 * 1000 + 17);
    const QString downloads = m_server.dataDir() + QStringLiteral("/downloads");
    QVERIFY(QDir().mkpath(downloads));
    QFile file(downloads + QStringLiteral("/analytics.zip"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(m_archive);
    QFile small(downloads + QStringLiteral("/small.zip"));
    QVERIFY(small.open(QIODevice::WriteOnly));
    // The 400-byte file lets the 100 bytes/s rows finish in about 4 s.
    small.write(m_archive.left(400));
}

// The system proxy lookup reads these variables, and the first test sets them for its proxy rows,
// so they are removed to keep one row's proxy out of the next. Hidden files are removed too,
// because the "nothing but the archive" checks list them.
void TestDownloader::init()
{
    qunsetenv("http_proxy");
    qunsetenv("https_proxy");
    qunsetenv("no_proxy");
    QDir dir(m_target.path());
    for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden))
        dir.remove(name);
}

QString TestDownloader::serverUrl(const QString &name, const QString &query) const
{
    QUrl url = m_server.httpUrl(QStringLiteral("/downloads/") + name);
    // The query is read by the development server. For example, ("small.zip", "rate=100") yields
    // .../downloads/small.zip?rate=100.
    if (!query.isEmpty())
        url.setQuery(query);
    return url.toString();
}

// All four combinations of going through the proxy or not, over http or https.
void TestDownloader::downloadsThroughSystemProxyOrDirect_data()
{
    QTest::addColumn<bool>("withProxy");
    QTest::addColumn<bool>("https");
    QTest::newRow("no proxy configured: the system's direct entry, #0") << false << false;
    QTest::newRow("tinyproxy as http_proxy") << true << false;
    QTest::newRow("https, the certificate signed by the CA this build trusts") << false << true;
    QTest::newRow("https through tinyproxy (CONNECT)") << true << true;
}

void TestDownloader::downloadsThroughSystemProxyOrDirect()
{
    QFETCH(bool, withProxy);
    QFETCH(bool, https);
    // Both variables point at the same proxy, so https goes through it as well.
    if (withProxy) {
        qputenv("http_proxy", m_proxy.url().toUtf8());
        qputenv("https_proxy", m_proxy.url().toUtf8());
    }
    const QString path = m_target.filePath(QStringLiteral("analytics.zip"));
    const QString url = https ? m_server.httpsUrl(QStringLiteral("/downloads/analytics.zip")).toString()
                              : serverUrl(QStringLiteral("analytics.zip"));
    LogCapture log;
    // 3000 ms interval: these downloads are not meant to hit any time limit.
    Downloader downloader(ShortIntervalMs * 10);
    const Outcome outcome = runDownload(downloader, url, path);

    QVERIFY2(outcome.downloaded, qPrintable(downloader.lastError()));
    QVERIFY(readFile(path) == m_archive);
    // Nothing but the archive is left beside it.
    QCOMPARE(QDir(m_target.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("analytics.zip")});
    // Exactly one attempt: the system lookup gave one entry and it worked.
    QCOMPARE(outcome.attempts(), 1);
    QCOMPARE(outcome.progress.first(), (QList<float>{0, 0, 0}));
    // 3000017 / 1000000.0 = 3.000017; both received and total must end exactly at this value as a
    // float.
    QCOMPARE(outcome.progress.last().at(0), float(m_archive.size() / 1000000.0));
    QCOMPARE(outcome.progress.last().at(1), float(m_archive.size() / 1000000.0));
    QVERIFY(outcome.progress.last().at(2) > 0);

    QVERIFY(log.contains('I', QStringLiteral("There are 1 available proxy settings for host 127.0.0.1 :")));
    // With no proxy configured, the single entry is a direct one, which the log prints as ":0".
    const QString proxy =
        withProxy ? QStringLiteral("127.0.0.1:") + QString::number(m_proxy.port()) : QStringLiteral(":0");
    QVERIFY(log.contains('I', QStringLiteral("    ") + proxy));
    QVERIFY(log.contains('I', QStringLiteral("Try download using proxy #0: ") + proxy));
    QVERIFY(log.contains('I', QStringLiteral("Start downloading from ") + url + QStringLiteral(" to ") + path));
    for (const char *line : {"Downloading coplete", "Start read data from stream",
                             "Read from stream successful. Save to file.", "Save to file successful"})
        QVERIFY2(log.contains('I', QString::fromLatin1(line)), line);
    // A proxy sees an https download only as a tunnel to the server.
    const QByteArray proxied = https ? "CONNECT 127.0.0.1:" + QByteArray::number(m_server.httpsPort()) : url.toUtf8();
    // The proxy log shows the absolute URL for plain http and a CONNECT to the https port for
    // https; either appears exactly when withProxy is set.
    QCOMPARE(m_proxy.log().contains(proxied), withProxy);
}

// Each row lists proxy kinds in the order returned by the lookup; after them the downloader also
// tries the direct entry. For example, dead then stalling against a silent server gives 3 attempts
// and failure, while stalling then the proxy process succeeds on attempt 2.
void TestDownloader::triesProxiesInOrderThenDirect_data()
{
    QTest::addColumn<QStringList>("proxies");
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<int>("attempts");
    QTest::addColumn<QString>("lastError");

    const QString archive = serverUrl(QStringLiteral("analytics.zip"));
    QTest::newRow("dead proxy, then direct") << QStringList{"dead"} << archive << true << 2 << QString();
    QTest::newRow("stalling proxy left after one interval, then tinyproxy")
        << QStringList{"stalling", "tinyproxy"} << archive << true << 2 << QString();
    QTest::newRow("dead, stalling, and a silent server directly")
        << QStringList{"dead", "stalling"} << serverUrl(QStringLiteral("analytics.zip"), QStringLiteral("silent=1"))
        << false << 3 << QStringLiteral("Can't download library. Connection to server is failed.");
    // A port found free with nothing listening, so the direct connection is refused.
    const QString closed = QStringLiteral("http://127.0.0.1:%1/analytics.zip").arg(TestEnv::freePort());
    QTest::newRow("dead proxy, then a refused direct connection")
        << QStringList{"dead"} << closed << false << 2
        << QStringLiteral("Can not download ") + closed + QStringLiteral(". Reason: Connection refused");
    QTest::newRow("404 through tinyproxy and directly")
        << QStringList{"tinyproxy"} << serverUrl(QStringLiteral("missing.zip")) << false << 2
        << QStringLiteral("Can not download ") + serverUrl(QStringLiteral("missing.zip")) +
               QStringLiteral(". Reason: server replied 404 Not Found");
}

void TestDownloader::triesProxiesInOrderThenDirect()
{
    QFETCH(QStringList, proxies);
    QFETCH(QString, url);
    QFETCH(bool, succeeds);
    QFETCH(int, attempts);
    QFETCH(QString, lastError);

    // A relay to the server's http port, paused before use. Rows with a stalling proxy expect it
    // to accept exactly one connection and still finish well inside 10 s.
    TcpRelay stalling(m_server.httpPort());
    QVERIFY(stalling.listen());
    stalling.setPaused(true);
    // A free port with no listener: connecting through it is refused at once.
    const quint16 dead = TestEnv::freePort();
    QList<QNetworkProxy> list;
    for (const QString &kind : proxies) {
        // Any kind other than dead or stalling means the proxy process.
        const quint16 port = kind == QLatin1String("dead")       ? dead
                             : kind == QLatin1String("stalling") ? stalling.port()
                                                                 : m_proxy.port();
        list.append(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), port));
    }

    const QString path = m_target.filePath(QStringLiteral("analytics.zip"));
    // Earlier content at the target; failed rows check it survives, so the downloader may replace
    // the file only after a complete download.
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("the archive from before");
    old.close();

    LogCapture log;
    Downloader downloader(ShortIntervalMs);
    // Replaces the system lookup. The list is captured by value, so the lambda owns its own copy.
    downloader.setProxyQuery([list](const QNetworkProxyQuery &) { return list; });
    QElapsedTimer clock;
    clock.start();
    const Outcome outcome = runDownload(downloader, url, path);

    QCOMPARE(outcome.downloaded, succeeds);
    QCOMPARE(outcome.failed, !succeeds);
    QCOMPARE(outcome.attempts(), attempts);
    QCOMPARE(outcome.progress.first(), (QList<float>{0, 0, 0}));
    // Attempt i uses list entry i; past the end comes the direct entry ":0". For dead, stalling
    // and 3 attempts the log shows #0 dead port, #1 relay port and #2 ":0".
    for (int i = 0; i < attempts; ++i) {
        const QString proxy =
            i < list.size() ? QStringLiteral("127.0.0.1:") + QString::number(list.at(i).port()) : QStringLiteral(":0");
        QVERIFY2(log.contains('I', QStringLiteral("Try download using proxy #%1: ").arg(i) + proxy), qPrintable(proxy));
    }
    // The exact count shows no entry was tried twice and none was skipped.
    QCOMPARE(log.count('I', QStringLiteral("Try download using proxy #")), attempts);
    if (proxies.contains(QStringLiteral("stalling")))
        QCOMPARE(stalling.acceptedCount(), 1);
    // A stall costs one interval, at most two ticks of the check; nothing waits for a network time-out.
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));

    if (succeeds) {
        QVERIFY(readFile(path) == m_archive);
        // This error appears once per dead proxy and is not logged for the stalling relay.
        QCOMPARE(log.count('E', QStringLiteral("Can't download library, try another proxy")),
                 proxies.count(QStringLiteral("dead")));
    } else {
        QCOMPARE(downloader.lastError(), lastError);
        QCOMPARE(readFile(path), QByteArray("the archive from before"));
        QVERIFY(!log.contains('I', QStringLiteral("Save to file successful")));
        // Only the silent-server row fails with "Can't download", and only that one must log
        // running out of entries.
        if (lastError.startsWith(QLatin1String("Can't download")))
            QVERIFY(log.contains('E', QStringLiteral("Can't download library, no no more proxy in list")));
    }
}

// Each row bounds the elapsed time between minMs and maxMs and names the error, if any.
void TestDownloader::slowAndEndlessAnswersEndInTime_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<qint64>("minBytesPerSecond");
    QTest::addColumn<qint64>("deadlineMs");
    // Empty when the download completes.
    QTest::addColumn<QString>("lastError");
    QTest::addColumn<int>("minMs");
    QTest::addColumn<int>("maxMs");

    // 400 bytes at 100 bytes/s: about 4 s, more than ten check intervals.
    const QString drip = serverUrl(QStringLiteral("small.zip"), QStringLiteral("rate=100"));
    // 100 bytes/s is above the 50 bytes/s minimum, so the 4 s drip completes; it must take at
    // least 3000 ms.
    QTest::newRow("slow, above the minimum rate: never cut off")
        << drip << qint64(50) << qint64(20000) << QString() << 10 * ShortIntervalMs << 15000;
    // 100 bytes/s is below the 1000 bytes/s minimum, so the first checks end it within 2000 ms.
    QTest::newRow("below the minimum rate: cut off after an interval")
        << drip << qint64(1000) << qint64(20000) << QStringLiteral("Reason: slower than 1000 bytes/s") << 0 << 2000;
    // The rate is acceptable, but the 2000 ms deadline ends the 4 s drip; the message reports it
    // as 2 s.
    QTest::newRow("above the minimum rate, past the deadline")
        << drip << qint64(50) << qint64(2000) << QStringLiteral("Reason: not complete after 2 s") << 1900 << 3500;
    // A placeholder URL; the test swaps in the 500-answering EndlessServer.
    QTest::newRow("an error answer whose body never ends: cut off at its headers")
        << QStringLiteral("endless500") << qint64(50) << qint64(20000)
        << QStringLiteral("Reason: server replied 500 Internal Server Error") << 0 << 2000;
}

void TestDownloader::slowAndEndlessAnswersEndInTime()
{
    QFETCH(QString, url);
    QFETCH(qint64, minBytesPerSecond);
    QFETCH(qint64, deadlineMs);
    QFETCH(QString, lastError);
    QFETCH(int, minMs);
    QFETCH(int, maxMs);

    // Created for every row but used only when the placeholder is present.
    EndlessServer endless("500 Internal Server Error");
    if (url == QLatin1String("endless500"))
        url = endless.url();
    const QString path = m_target.filePath(QStringLiteral("small.zip"));
    LogCapture log;
    Downloader downloader(ShortIntervalMs);
    downloader.setMinBytesPerSecond(minBytesPerSecond);
    downloader.setDeadline(deadlineMs);
    // An empty proxy list leaves the direct entry alone, hence exactly one attempt.
    downloader.setProxyQuery([](const QNetworkProxyQuery &) { return QList<QNetworkProxy>(); });
    QElapsedTimer clock;
    clock.start();
    const Outcome outcome = runDownload(downloader, url, path);
    // The elapsed time includes the 10 ms polling of runDownload.
    QVERIFY2(clock.elapsed() >= minMs && clock.elapsed() <= maxMs, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(outcome.attempts(), 1);
    if (lastError.isEmpty()) {
        QVERIFY2(outcome.downloaded, qPrintable(downloader.lastError()));
        QVERIFY(readFile(path) == m_archive.left(400));
        return;
    }
    QVERIFY(outcome.failed);
    QVERIFY2(downloader.lastError().contains(lastError), qPrintable(downloader.lastError()));
    // init removed any earlier file, so nothing at the path means no partial download was left
    // behind.
    QVERIFY(!QFile::exists(path));
    // Slowness, deadlines and server errors do not mark the archive as refused.
    QVERIFY(!downloader.refusedArchive());
}

void TestDownloader::unsoundAnswersFailWithoutTouchingTheTarget_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<qint64>("fileSizeLimit");
    QTest::addColumn<QString>("lastError");
    // The archive's own fault, not the device's.
    QTest::addColumn<bool>("refused");

    // The server declares 3000017 bytes against the 1000000-byte maximum, so the download is
    // refused.
    QTest::newRow("declared length above the limit")
        << serverUrl(QStringLiteral("analytics.zip")) << QString() << qint64(0)
        << QStringLiteral("Can not download %1. Reason: the archive is larger than 1000000 bytes")
               .arg(serverUrl(QStringLiteral("analytics.zip")))
        << true;
    // No length is declared, so the refusal can only come from the bytes counted while the body
    // streams in.
    QTest::newRow("server that sends without end")
        << QStringLiteral("endless") << QString() << qint64(0)
        << QStringLiteral("the archive is larger than 1000000 bytes") << true;
    // The https server presents a certificate it signed itself.
    QTest::newRow("https server with a certificate no trusted authority signed")
        << QStringLiteral("impostor") << QString() << qint64(0)
        << QStringLiteral("SSL handshake failed: The certificate is self-signed, and untrusted") << false;
    // A folder that does not exist; the path check fails before any attempt starts.
    QTest::newRow("target folder does not exist")
        << serverUrl(QStringLiteral("small.zip")) << QStringLiteral("missing") << qint64(0)
        << QStringLiteral("Can not save file %1/missing/analytics.zip. Reason: ") << false;
    // The maximum is raised to 10000000 bytes for this row, so only the 500000-byte write limit
    // can stop the 3000017-byte archive.
    QTest::newRow("disk full while writing")
        << serverUrl(QStringLiteral("analytics.zip"), QStringLiteral("rate=0")) << QString() << qint64(500 * 1000)
        << QStringLiteral("Can not save file %1/analytics.zip. Reason: File too large") << false;
}

void TestDownloader::unsoundAnswersFailWithoutTouchingTheTarget()
{
    QFETCH(QString, url);
    QFETCH(QString, folder);
    QFETCH(qint64, fileSizeLimit);
    QFETCH(QString, lastError);
    QFETCH(bool, refused);

    // The default status, 200 OK, so the endless body counts as the archive itself.
    EndlessServer endless;
    if (url == QLatin1String("endless"))
        url = endless.url();
    // Whoever answers in the download server's place, with a certificate of their own making.
    DevServerProcess impostor;
    // Holds the generated key and certificate; removed when the test returns.
    QTemporaryDir impostorKeys;
    if (url == QLatin1String("impostor")) {
        QProcess openssl;
        openssl.setWorkingDirectory(impostorKeys.path());
        // A P-256 key and a one-day self-signed certificate for localhost and 127.0.0.1. The name
        // matches the URL, so the handshake fails only because no trusted authority signed it.
        openssl.start(QStringLiteral("openssl"),
                      {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                       QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                       QStringLiteral("-nodes"), QStringLiteral("-keyout"), QStringLiteral("key.pem"),
                       QStringLiteral("-out"), QStringLiteral("cert.pem"), QStringLiteral("-days"), QStringLiteral("1"),
                       QStringLiteral("-subj"), QStringLiteral("/CN=localhost"), QStringLiteral("-addext"),
                       QStringLiteral("subjectAltName=IP:127.0.0.1,DNS:localhost")});
        QVERIFY(openssl.waitForFinished(30000) && openssl.exitCode() == 0);
        QVERIFY(impostor.start({QStringLiteral("--tls-cert"), impostorKeys.filePath(QStringLiteral("cert.pem")),
                                QStringLiteral("--tls-key"), impostorKeys.filePath(QStringLiteral("key.pem"))}));
        // The impostor would have a file to serve if the handshake ever passed.
        QVERIFY(QFile::copy(m_server.dataDir() + QStringLiteral("/downloads/small.zip"),
                            impostor.dataDir() + QStringLiteral("/downloads/small.zip")));
        url = impostor.httpsUrl(QStringLiteral("/downloads/small.zip")).toString();
    }
    // The "missing" folder is a subdirectory of the target that is never created.
    const QString dir = folder.isEmpty() ? m_target.path() : m_target.filePath(folder);
    const QString path = dir + QStringLiteral("/analytics.zip");
    // Earlier content is written only where the folder exists; the checks at the end rely on it.
    if (folder.isEmpty()) {
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("the archive from before");
    }

    LogCapture log;
    Downloader downloader(ShortIntervalMs * 10);
    downloader.setMaxBytes(fileSizeLimit ? 10 * 1000 * 1000 : 1000 * 1000);
    downloader.setProxyQuery([](const QNetworkProxyQuery &) { return QList<QNetworkProxy>(); });
    Outcome outcome;
    {
        // The limit lives only inside this block, so the limit and the SIGXFSZ handler are
        // restored before the checks below run.
        std::unique_ptr<FileSizeLimit> limit;
        if (fileSizeLimit)
            limit = std::make_unique<FileSizeLimit>(rlim_t(fileSizeLimit));
        outcome = runDownload(downloader, url, path);
    }

    QVERIFY(outcome.failed);
    QVERIFY(!outcome.downloaded);
    // No attempt is made when the folder is missing; in the other rows the single direct attempt
    // is made.
    QCOMPARE(outcome.attempts(), folder.isEmpty() ? 1 : 0);
    // Only messages carrying %1 get the target path filled in.
    QVERIFY2(downloader.lastError().contains(lastError.contains(QLatin1String("%1")) ? lastError.arg(m_target.path())
                                                                                     : lastError),
             qPrintable(downloader.lastError()));
    // The same message must also be in the error log.
    QVERIFY(log.contains('E', downloader.lastError()));
    QVERIFY(!log.contains('I', QStringLiteral("Save to file successful")));
    QCOMPARE(downloader.refusedArchive(), refused);
    if (folder.isEmpty()) {
        QCOMPARE(readFile(path), QByteArray("the archive from before"));
        // No temporary or partial file is left beside the earlier archive.
        QCOMPARE(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("analytics.zip")});
    }
}

// Each row expects the named scheme to be rejected; http is rejected only because plainHttp is
// false.
void TestDownloader::fetchesOnlyOverHttpsOrSignedHttp_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("plainHttp");
    QTest::addColumn<QString>("scheme");

    const QString local = QUrl::fromLocalFile(m_server.dataDir() + QStringLiteral("/downloads/small.zip")).toString();
    QTest::newRow("http where signatures are not checked") << serverUrl(QStringLiteral("small.zip")) << false << "http";
    QTest::newRow("a local file") << local << true << "file";
    QTest::newRow("data") << QStringLiteral("data:application/zip;base64,UEsFBgAAAAAAAAAAAAAAAAAAAAAAAA==") << true
                          << "data";
    // Rejected by scheme before any connection, so nothing needs to listen at this address.
    QTest::newRow("ftp") << QStringLiteral("ftp://127.0.0.1/small.zip") << true << "ftp";
}

void TestDownloader::fetchesOnlyOverHttpsOrSignedHttp()
{
    QFETCH(QString, url);
    QFETCH(bool, plainHttp);
    QFETCH(QString, scheme);
    const QString path = m_target.filePath(QStringLiteral("small.zip"));
    Downloader downloader(ShortIntervalMs * 10);
    downloader.setProxyQuery([](const QNetworkProxyQuery &) { return QList<QNetworkProxy>(); });
    // plainHttp comes from the row, so the http row runs with plain http switched off.
    const Outcome outcome = runDownload(downloader, url, path, plainHttp);
    QVERIFY(outcome.failed);
    // Zero attempts: the scheme is rejected before any progress report.
    QCOMPARE(outcome.attempts(), 0);
    QVERIFY2(downloader.lastError().endsWith(QStringLiteral(". Reason: the scheme '") + scheme +
                                             QStringLiteral("' is not allowed")),
             qPrintable(downloader.lastError()));
    QVERIFY(!QFile::exists(path));
}

QTEST_GUILESS_MAIN(TestDownloader)
#include "tst_downloader.moc"
