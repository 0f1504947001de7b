/*
 * Starts Chromium headless in a private temporary profile, reads its DevTools port from standard
 * error, picks a page target from /json/list and opens a WebSocket to it. call() then sends
 * numbered DevTools commands over that socket and turns the event loop until the reply with the
 * same id arrives; evaluate() and screenshot() unwrap its result. open() must succeed before any
 * call, and each of its failures leaves a reason in m_error.
 */
#include "headlessbrowser.h"

#include "httptestclient.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

namespace {
const QString Chromium = QStringLiteral("/usr/bin/chromium");
}

HeadlessBrowser::HeadlessBrowser() = default;

HeadlessBrowser::~HeadlessBrowser()
{
    // The socket is aborted before the process is killed, and the destructor waits up to 5 seconds
    // for the kill to take effect.
    m_page.abort();
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool HeadlessBrowser::open(const QUrl &url, int width, int height)
{
    // Fails up front with a message when nothing executable sits at the fixed path.
    if (!QFileInfo(Chromium).isExecutable()) {
        m_error = QStringLiteral("chromium is missing; scripts/setup.sh --tests installs it");
        return false;
    }
    // Chromium puts a socket in its temporary folder, which must have a short path.
    QDir().mkpath(m_profile.path() + QStringLiteral("/tmp"));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Chromium's temporary files then go under the profile folder, which QTemporaryDir removes on
    // destruction.
    environment.insert(QStringLiteral("TMPDIR"), m_profile.path() + QStringLiteral("/tmp"));
    m_process.setProcessEnvironment(environment);
    m_process.setProgram(Chromium);
    // --remote-debugging-port=0 lets the system pick a free port, which is why the port has to be
    // read back from standard error below.
    m_process.setArguments(
        {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
         QStringLiteral("--no-first-run"), QStringLiteral("--disable-background-networking"),
         QStringLiteral("--disable-component-update"), QStringLiteral("--disable-sync"),
         QStringLiteral("--hide-scrollbars"), QStringLiteral("--remote-debugging-port=0"),
         QStringLiteral("--window-size=%1,%2").arg(width).arg(height),
         QStringLiteral("--user-data-dir=") + m_profile.path() + QStringLiteral("/profile"), url.toString()});
    m_process.start();
    if (!m_process.waitForStarted(10000)) {
        m_error = QStringLiteral("chromium did not start");
        return false;
    }
    // "DevTools listening on ws://127.0.0.1:<port>/devtools/browser/<id>"
    QByteArray said;
    int port = 0;
    // Static, so the pattern is compiled once; group 1 captures the port digits.
    static const QRegularExpression listening(QStringLiteral("DevTools listening on ws://[^:]+:(\\d+)/"));
    if (!QTest::qWaitFor(
            [&] {
                // Standard error accumulates across polls because the line may arrive in pieces.
                said += m_process.readAllStandardError();
                const QRegularExpressionMatch match = listening.match(QString::fromUtf8(said));
                port = match.hasMatch() ? match.captured(1).toInt() : 0;
                // Also stops when the browser exits; port then stays 0 and the check below reports
                // everything it printed.
                return port > 0 || m_process.state() == QProcess::NotRunning;
            },
            30000) ||
        port == 0) {
        m_error = QStringLiteral("chromium did not open its DevTools port: ") + QString::fromUtf8(said);
        return false;
    }
    QString pageSocket;
    // Polls because the page target may not be listed as soon as the port opens; each poll is one
    // GET with a 2-second timeout, and when several pages are listed the last one wins.
    static_cast<void>(QTest::qWaitFor(
        [&] {
            const HttpReply list = HttpTestClient::get(quint16(port), "/json/list", 2000);
            for (const QJsonValue &target : QJsonDocument::fromJson(list.body).array()) {
                if (target[QStringLiteral("type")].toString() == QLatin1String("page"))
                    pageSocket = target[QStringLiteral("webSocketDebuggerUrl")].toString();
            }
            return !pageSocket.isEmpty();
        },
        15000));
    if (pageSocket.isEmpty()) {
        m_error = QStringLiteral("chromium shows no page");
        return false;
    }
    // The address in the list is made from the Host header of our request; the port is what counts.
    QUrl socketUrl(pageSocket);
    socketUrl.setHost(QStringLiteral("127.0.0.1"));
    socketUrl.setPort(port);
    // The spy is created before open() so that an early connected signal is not missed.
    QSignalSpy connected(&m_page, &QWebSocket::connected);
    m_page.open(socketUrl);
    if (!connected.wait(10000)) {
        m_error = QStringLiteral("could not reach the page's DevTools socket: ") + m_page.errorString();
        return false;
    }
    return true;
}

QJsonObject HeadlessBrowser::call(const QString &method, const QJsonObject &params)
{
    // Ids grow with each call, so a late reply to an earlier, timed-out call never matches this
    // one.
    const int id = m_nextId++;
    QJsonObject answer;
    // The lambda writes to answer by reference; it is disconnected before the method returns, so
    // it never outlives the local.
    const auto connection = QObject::connect(&m_page, &QWebSocket::textMessageReceived, [&](const QString &text) {
        const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
        // Event messages have no id and read as 0, which no call uses since ids start at 1.
        if (message[QStringLiteral("id")].toInt() == id)
            answer = message;
    });
    m_page.sendTextMessage(QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("id"), id},
                                                                       {QStringLiteral("method"), method},
                                                                       {QStringLiteral("params"), params}})
                                                 .toJson(QJsonDocument::Compact)));
    // Waits up to 15 seconds; on timeout answer stays empty and an empty object is returned.
    static_cast<void>(QTest::qWaitFor([&] { return !answer.isEmpty(); }, 15000));
    QObject::disconnect(connection);
    // A DevTools error stores the whole reply as compact JSON in m_error.
    if (answer.contains(QStringLiteral("error")))
        m_error = QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact));
    return answer[QStringLiteral("result")].toObject();
}

QJsonObject HeadlessBrowser::evaluate(const QString &expression)
{
    // returnByValue asks for the value itself as JSON rather than a handle; the outer result
    // belongs to the command, the inner one holds the value.
    return call(QStringLiteral("Runtime.evaluate"),
                {{QStringLiteral("expression"), expression}, {QStringLiteral("returnByValue"), true}})
        .value(QStringLiteral("result"))
        .toObject();
}

QByteArray HeadlessBrowser::screenshot()
{
    const QJsonObject shot = call(QStringLiteral("Page.captureScreenshot"), {{QStringLiteral("format"), "png"}});
    // The image arrives base64-encoded in data; a failed call yields an empty string and so empty
    // bytes.
    return QByteArray::fromBase64(shot.value(QStringLiteral("data")).toString().toLatin1());
}
