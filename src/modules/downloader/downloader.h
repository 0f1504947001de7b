#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QMetaObject>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>

class QNetworkAccessManager;
class QSaveFile;

// Fetches a library archive over HTTP(S) into a file: through every proxy the system names for the
// host, then directly, leaving a connection that delivers less than the minimum rate during one interval.
// An error answer ends the attempt at its headers, and the whole download has a deadline.
// The archive is written as it arrives into a temporary file that replaces `path` only when complete.
class Downloader : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(Downloader)

public:
    static constexpr int DefaultTimeoutMs = 10000;
    // No library archive comes near this; a server that sends more (or without end) is refused.
    static constexpr qint64 DefaultMaxBytes = qint64(1) << 30;
    // A connection that drips bytes is as useless as a stalled one, and must not hold the download for ever.
    static constexpr qint64 DefaultMinBytesPerSecond = 1024;
    static constexpr qint64 DefaultDeadlineMs = 60 * 60 * 1000;

    // The proxies to try for a query, in order; the system's by default.
    using ProxyQuery = std::function<QList<QNetworkProxy>(const QNetworkProxyQuery &)>;

    explicit Downloader(int timeout, QObject *parent = nullptr);
    ~Downloader() override;

    void download(QString url, QString path);
    QString lastError() const { return m_lastError; }
    // The last download ended because of what the server sent (more than the size cap), not because of the way
    // to it: fetching the same archive again would end the same.
    bool refusedArchive() const { return m_refusedArchive; }

    void setMaxBytes(qint64 maxBytes) { m_maxBytes = maxBytes; }
    // Archives come over https; plain http only where their signature is checked anyway. Nothing else (file:,
    // data:, ftp:) is fetched.
    void setPlainHttpAllowed(bool allowed) { m_plainHttpAllowed = allowed; }
    void setMinBytesPerSecond(qint64 rate) { m_minBytesPerSecond = rate; }
    // For the whole download, every proxy included.
    void setDeadline(qint64 ms) { m_deadlineMs = ms; }
    // The CA certificates (PEM) this build trusts for https downloads besides the system's.
    static QByteArray builtInCertificatesPem();
    void setProxyQuery(ProxyQuery query) { m_proxyQuery = std::move(query); }

signals:
    void downloaded(QString path);
    void error();
    void progress(float receive, float total, float speed);

private slots:
    void checkDownloadTimeout();
    void _error(QNetworkReply::NetworkError code);
    void saveToFile();
    void downloadProgress(qlonglong receive, qlonglong total);
    void readData();
    void checkStatus();

private:
    void attempt();
    void startCheckTimer();
    void reset();
    // Ends the download for good: another proxy would not help.
    void fail(const QString &text);
    void failTooLarge();
    // Logs the reason and moves on to the next proxy, or gives up when none is left.
    void attemptFailed(const QString &text);
    QList<QNetworkProxy> systemProxies() const;

    // A child of the downloader: a reset hands it to deleteLater, since a reset may run inside one of its
    // reply's signals, and the reply goes with its manager.
    QNetworkAccessManager *m_manager = nullptr;
    QNetworkReply *m_reply = nullptr;
    std::unique_ptr<QSaveFile> m_file;
    QUrl m_url;
    QString m_path;
    QElapsedTimer m_elapsed;
    // Since download(), across attempts.
    QElapsedTimer m_sinceStart;
    QElapsedTimer m_sinceCheck;
    QString m_lastError;
    QTimer m_timeoutTimer;
    int m_timeout = DefaultTimeoutMs;
    qint64 m_receivedAtCheck = 0;
    qint64 m_received = 0;
    qint64 m_written = 0;
    // Reused for every read, so a download allocates nothing per chunk.
    QByteArray m_buffer;
    int m_proxyIndex = 0;
    qint64 m_maxBytes = DefaultMaxBytes;
    qint64 m_minBytesPerSecond = DefaultMinBytesPerSecond;
    qint64 m_deadlineMs = DefaultDeadlineMs;
    bool m_refusedArchive = false;
    bool m_plainHttpAllowed = false;
    ProxyQuery m_proxyQuery;
    QMetaObject::Connection m_finishedConnection;
    QMetaObject::Connection m_errorConnection;
    QMetaObject::Connection m_progressConnection;
    QMetaObject::Connection m_readConnection;
    QMetaObject::Connection m_tlsConnection;
    QMetaObject::Connection m_metaDataConnection;
    // What the last https handshake held against the server, for the error text.
    QString m_tlsErrors;
};
