#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <memory>

// Runs bin/kestrelon-devserver on free ports (port 0, read back from its ready line) with a data
// directory of its own, and talks to its JSON control API. For tests that need a cloud server.
class DevServerProcess
{
public:
    // An empty dataDir gives a fresh temporary one that lives as long as this object.
    explicit DevServerProcess(const QString &dataDir = QString());
    ~DevServerProcess();
    Q_DISABLE_COPY(DevServerProcess)

    // Starts the server with extra command-line options and waits for its ready line.
    bool start(const QStringList &extraArguments = {}, int timeoutMs = 15000);
    // Asks the server to stop (SIGTERM) and waits for it; the data directory stays. True when it
    // ended cleanly with code 0 (a crash or a sanitizer report gives false).
    bool stop();
    bool isRunning() const;

    quint16 wsPort() const { return m_wsPort; }
    quint16 httpPort() const { return m_httpPort; }
    quint16 probePort() const { return m_probePort; }
    // 0 when the server has no certificate.
    quint16 httpsPort() const { return m_httpsPort; }
    QUrl wsUrl() const;
    QUrl httpUrl(const QString &path = QStringLiteral("/")) const;
    // The same path on the https port, whose certificate the build's development CA signed.
    QUrl httpsUrl(const QString &path = QStringLiteral("/")) const;
    QString dataDir() const { return m_dataDir; }
    // Everything the server logged so far, for failure messages.
    QByteArray log();

    // One control API call; returns the parsed JSON answer (null when the body is not JSON).
    QJsonValue api(const QByteArray &method, const QString &path, const QJsonObject &body = QJsonObject(),
                   int *status = nullptr, int timeoutMs = 10000);
    // Approves a PIN; returns the device id when a waiting registration was answered, else 0.
    qint64 approvePin(const QString &pin);
    QJsonObject device(qint64 id);
    // Sends a server command (`fields` go out as they are) and waits for the device's answer: the stored result
    // ("Response", "Error" or "Expired"), or {"sendError": ...} / {"timeout": command} when there is none.
    QJsonObject commandResult(qint64 deviceId, const QString &command, QJsonObject fields = {}, int timeoutMs = 20000);

private:
    std::unique_ptr<QTemporaryDir> m_tempDir;
    QString m_dataDir;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_stdout;
    QByteArray m_log;
    quint16 m_wsPort = 0;
    quint16 m_httpPort = 0;
    quint16 m_probePort = 0;
    quint16 m_httpsPort = 0;
};
