/*
 * Manages one kestrelon-devserver child process and its JSON control API. start launches the
 * server with every port set to 0 and takes the ports it actually bound from a "ready:" line on
 * stdout; the URL helpers and api calls use those ports. stop terminates the process, adds its
 * stderr to m_log and reports whether it exited cleanly. api sends one blocking request inside a
 * nested event loop, and approvePin, device and commandResult are built on it.
 */
#include "devserverprocess.h"

#include "tiedprocess.h"

#include "testenv.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

DevServerProcess::DevServerProcess(const QString &dataDir) : m_dataDir(dataDir)
{
    // The temporary directory lives as long as this object, so a stop and start keep the same
    // data. A caller-given directory is used as it is.
    if (m_dataDir.isEmpty()) {
        m_tempDir = std::make_unique<QTemporaryDir>();
        m_dataDir = m_tempDir->path();
    }
}

DevServerProcess::~DevServerProcess() { stop(); }

bool DevServerProcess::start(const QStringList &extraArguments, int timeoutMs)
{
    // Any running server is stopped first, and the old stdout is cleared, so a ready line from an
    // earlier run cannot match.
    stop();
    m_stdout.clear();
    m_process = std::make_unique<TiedProcess>();
    m_process->setProgram(TestEnv::binDir() + QStringLiteral("/kestrelon-devserver"));
    // Port 0 lets the server choose free ports. extraArguments follow these defaults.
    m_process->setArguments(QStringList{QStringLiteral("--listen"), QStringLiteral("127.0.0.1"),
                                        QStringLiteral("--ws-port"), QStringLiteral("0"), QStringLiteral("--http-port"),
                                        QStringLiteral("0"), QStringLiteral("--probe-port"), QStringLiteral("0"),
                                        QStringLiteral("--https-port"), QStringLiteral("0"),
                                        QStringLiteral("--data-dir"), m_dataDir} +
                            extraArguments);
    m_process->start();
    if (!m_process->waitForStarted(timeoutMs))
        return false;
    // The https group is optional. In "ready: ws=40001 http=40002 probe=40003", capture 5 is
    // empty, so toUInt gives 0, which httpsPort reports as no certificate.
    static const QRegularExpression ready(QStringLiteral("ready: ws=(\\d+) http=(\\d+) probe=(\\d+)( https=(\\d+))?"));
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        // Output accumulates because the ready line may arrive split over several reads.
        m_stdout += m_process->readAllStandardOutput();
        const auto match = ready.match(QString::fromUtf8(m_stdout));
        if (match.hasMatch()) {
            m_wsPort = quint16(match.captured(1).toUInt());
            m_httpPort = quint16(match.captured(2).toUInt());
            m_probePort = quint16(match.captured(3).toUInt());
            m_httpsPort = quint16(match.captured(5).toUInt());
            return true;
        }
        // A server that exits before printing its ready line fails at once instead of waiting out
        // the deadline.
        if (m_process->state() == QProcess::NotRunning)
            return false;
        // Waits at most 100 ms for output, then checks the deadline and the match again.
        m_process->waitForReadyRead(100);
    }
    return false;
}

bool DevServerProcess::stop()
{
    if (!m_process)
        return true;
    if (m_process->state() != QProcess::NotRunning) {
        // The server gets SIGTERM and 10 seconds to exit before it is killed. A killed process
        // does not count as NormalExit, so stop then returns false.
        m_process->terminate();
        if (!m_process->waitForFinished(10000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
    const bool clean = m_process->exitStatus() == QProcess::NormalExit && m_process->exitCode() == 0;
    // stderr is collected before the process is destroyed, so m_log keeps the output of every run
    // of this object.
    log();
    m_process.reset();
    return clean;
}

bool DevServerProcess::isRunning() const { return m_process && m_process->state() == QProcess::Running; }

QUrl DevServerProcess::wsUrl() const
{
    return QUrl(QStringLiteral("ws://127.0.0.1:") + QString::number(m_wsPort) + QStringLiteral("/"));
}

QUrl DevServerProcess::httpUrl(const QString &path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:") + QString::number(m_httpPort) + path);
}

QUrl DevServerProcess::httpsUrl(const QString &path) const
{
    return QUrl(QStringLiteral("https://127.0.0.1:") + QString::number(m_httpsPort) + path);
}

QByteArray DevServerProcess::log()
{
    // Each call appends only the stderr that arrived since the previous read. After stop, the
    // stored text is returned.
    if (m_process)
        m_log += m_process->readAllStandardError();
    return m_log;
}

QJsonValue DevServerProcess::api(const QByteArray &method, const QString &path, const QJsonObject &body, int *status,
                                 int timeoutMs)
{
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(httpUrl(path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // An empty body object sends no payload at all, as for the GET calls below.
    const QByteArray payload = body.isEmpty() ? QByteArray() : QJsonDocument(body).toJson(QJsonDocument::Compact);
    QNetworkReply *reply = manager.sendCustomRequest(request, method, payload);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // If the reply has not finished within timeoutMs, the loop quits anyway. The status attribute
    // is then typically 0 and the body empty, giving a null result, and abort ends the unfinished
    // request.
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    if (status)
        *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QJsonDocument document = QJsonDocument::fromJson(reply->readAll());
    reply->abort();
    reply->deleteLater();
    if (document.isArray())
        return document.array();
    if (document.isObject())
        return document.object();
    // A body that is empty or not JSON gives a null value.
    return QJsonValue();
}

qint64 DevServerProcess::approvePin(const QString &pin)
{
    const QJsonObject answer =
        api("POST", QStringLiteral("/api/pins"), QJsonObject{{QStringLiteral("pin"), pin}}).toObject();
    // A missing deviceId reads as 0.
    return answer.value(QStringLiteral("deviceId")).toVariant().toLongLong();
}

QJsonObject DevServerProcess::device(qint64 id)
{
    return api("GET", QStringLiteral("/api/devices/") + QString::number(id)).toObject();
}

QJsonObject DevServerProcess::commandResult(qint64 deviceId, const QString &command, QJsonObject fields, int timeoutMs)
{
    fields.insert(QStringLiteral("command"), command);
    const QString base = QStringLiteral("/api/devices/") + QString::number(deviceId);
    const QJsonObject sent = api("POST", base + QStringLiteral("/commands"), fields).toObject();
    const qint64 serverId = sent.value(QStringLiteral("serverId")).toVariant().toLongLong();
    // A missing or zero serverId means the command was not accepted, so the server's whole answer
    // is returned as text under sendError.
    if (serverId == 0)
        return QJsonObject{{QStringLiteral("sendError"), QString::fromUtf8(QJsonDocument(sent).toJson())}};
    QElapsedTimer timer;
    timer.start();
    // The device's full result list is polled about every 10 ms, and a result is matched by
    // serverId, so results of earlier commands are skipped.
    while (timer.elapsed() < timeoutMs) {
        const QJsonArray results = api("GET", base + QStringLiteral("/results")).toArray();
        for (const QJsonValue &result : results) {
            if (result.toObject().value(QStringLiteral("serverId")).toVariant().toLongLong() == serverId)
                return result.toObject();
        }
        QTest::qWait(10);
    }
    return QJsonObject{{QStringLiteral("timeout"), command}};
}
