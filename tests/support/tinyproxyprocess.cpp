/*
 * Writes a tinyproxy configuration into its own temporary folder and runs tinyproxy in the
 * foreground with it. The proxy counts as started only once a TCP connection to its port succeeds.
 */
#include "tinyproxyprocess.h"

#include "testenv.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <QThread>

TinyproxyProcess::TinyproxyProcess() = default;

TinyproxyProcess::~TinyproxyProcess()
{
    // kill() followed by a bounded wait, so destruction takes at most about 5 s.
    m_process.kill();
    m_process.waitForFinished(5000);
}

bool TinyproxyProcess::start(int timeoutMs)
{
    if (!m_dir.isValid())
        return false;
    m_port = TestEnv::freePort();
    const QString config = m_dir.filePath(QStringLiteral("tinyproxy.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write("Port " + QByteArray::number(m_port) +
               "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nAllow 127.0.0.1\nLogLevel Info\nLogFile \"" +
               m_dir.filePath(QStringLiteral("tinyproxy.log")).toUtf8() + "\"\n");
    file.close();

    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral("tinyproxy"), {QStringLiteral("-d"), QStringLiteral("-c"), config});
    if (!m_process.waitForStarted(timeoutMs))
        return false;
    const QDeadlineTimer deadline(timeoutMs);
    // Probes for up to 200 ms, then sleeps 50 ms, and gives up early if the proxy exits.
    while (!deadline.hasExpired() && m_process.state() == QProcess::Running) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, m_port);
        if (probe.waitForConnected(200))
            return true;
        QThread::msleep(50);
    }
    return false;
}

QString TinyproxyProcess::url() const { return QStringLiteral("http://127.0.0.1:") + QString::number(m_port); }

QByteArray TinyproxyProcess::log() const
{
    QFile file(m_dir.filePath(QStringLiteral("tinyproxy.log")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
