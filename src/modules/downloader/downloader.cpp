#include "modules/downloader/downloader.h"

#include "common/logger.h"
#include "modules/metrics/metrics.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QSaveFile>
#include <QSslCertificate>
#include <QSslConfiguration>

#include <algorithm>

namespace {
constexpr qint64 ReadBufferBytes = 1024 * 1024;

bool isSuccessStatus(const QVariant &status)
{
    // Not an HTTP reply (file://, data:) has no status; Qt reports its errors itself.
    return !status.isValid() || (status.toInt() >= 200 && status.toInt() < 300);
}

// The system's authorities and the ones this build was made with; nothing else, and no error is ignored.
QSslConfiguration downloadTls()
{
    static const QList<QSslCertificate> builtIn =
        QSslCertificate::fromData(Downloader::builtInCertificatesPem(), QSsl::Pem);
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(builtIn);
    return tls;
}

QString proxyText(const QNetworkProxy &proxy)
{
    return proxy.hostName() + QLatin1Char(':') + QString::number(proxy.port());
}
} // namespace

Downloader::Downloader(int timeout, QObject *parent)
    : QObject(parent), m_timeout(timeout), m_proxyQuery(&QNetworkProxyFactory::systemProxyForQuery)
{
    LOG_TRACE();
    QObject::connect(&m_timeoutTimer, &QTimer::timeout, this, &Downloader::checkDownloadTimeout);
    // Every way a download ends passes through one of these two signals.
    QObject::connect(this, &Downloader::downloaded, this,
                     [] { Metrics::countDownload(Metrics::DownloadOutcome::Completed); });
    QObject::connect(this, &Downloader::error, this, [] { Metrics::countDownload(Metrics::DownloadOutcome::Failed); });
}

Downloader::~Downloader()
{
    LOG_TRACE();
    reset();
}

void Downloader::download(QString url, QString path)
{
    m_url = QUrl(url);
    m_path = std::move(path);
    m_proxyIndex = 0;
    m_refusedArchive = false;
    m_sinceStart.restart();
    const QString scheme = m_url.scheme().toLower();
    if (scheme != QLatin1String("https") && !(scheme == QLatin1String("http") && m_plainHttpAllowed)) {
        fail(QStringLiteral("Can not download ") + m_url.toString() + QStringLiteral(". Reason: the scheme '") +
             scheme + QStringLiteral("' is not allowed"));
        return;
    }
    attempt();
}

QList<QNetworkProxy> Downloader::systemProxies() const
{
    QUrl host;
    host.setScheme(m_url.scheme());
    host.setHost(m_url.host());
    return m_proxyQuery(QNetworkProxyQuery(host, QNetworkProxyQuery::UrlRequest));
}

void Downloader::reset()
{
    m_timeoutTimer.stop();
    if (m_reply) {
        for (QMetaObject::Connection *connection : {&m_finishedConnection, &m_errorConnection, &m_progressConnection,
                                                    &m_readConnection, &m_tlsConnection, &m_metaDataConnection})
            QObject::disconnect(*connection);
        // Closes a stalled connection now rather than when the manager goes.
        m_reply->abort();
        m_reply->deleteLater();
        m_reply = nullptr;
    }
    if (m_manager) {
        m_manager->deleteLater();
        m_manager = nullptr;
    }
    if (m_file) {
        // Removes the temporary file: a partial archive never reaches the target path.
        m_file->cancelWriting();
        m_file.reset();
    }
    m_tlsErrors.clear();
    m_receivedAtCheck = 0;
    m_received = 0;
    m_written = 0;
}

void Downloader::fail(const QString &text)
{
    m_lastError = text;
    LOG_ERROR(text);
    reset();
    emit error();
}

void Downloader::attempt()
{
    reset();
    m_manager = new QNetworkAccessManager(this);

    QList<QNetworkProxy> proxies = systemProxies();
    LOG_INFO(QStringLiteral("There are ") + QString::number(proxies.size()) +
             QStringLiteral(" available proxy settings for host ") + m_url.host() + QStringLiteral(" :"));
    for (const QNetworkProxy &proxy : proxies)
        LOG_INFO(QStringLiteral("    ") + proxyText(proxy));
    proxies.append(QNetworkProxy(QNetworkProxy::NoProxy));

    if (m_proxyIndex >= proxies.size()) {
        LOG_ERROR("Can't download library, no no more proxy in list");
        m_lastError = QStringLiteral("Can't download library. Connection to server is failed.");
        // Reset before the signal, so a receiver may start a new download at once.
        reset();
        emit error();
        return;
    }

    const QNetworkProxy &proxy = proxies.at(m_proxyIndex);
    LOG_INFO(QStringLiteral("Try download using proxy #") + QString::number(m_proxyIndex) + QStringLiteral(": ") +
             proxyText(proxy));
    m_manager->setProxy(proxy);
    ++m_proxyIndex;

    LOG_INFO(QStringLiteral("Start downloading from ") + m_url.toString() + QStringLiteral(" to ") + m_path);
    m_file = std::make_unique<QSaveFile>(m_path);
    // Unbuffered, so a write error shows at the write that met it, with its reason.
    if (!m_file->open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        fail(QStringLiteral("Can not save file ") + m_path + QStringLiteral(". Reason: ") + m_file->errorString());
        return;
    }

    QNetworkRequest request(m_url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    if (m_url.scheme() == QLatin1String("https"))
        request.setSslConfiguration(downloadTls());
    m_reply = m_manager->get(request);
    // Flow control: the network thread stops reading while this much waits here, so memory does not grow
    // with the archive when the disk is slower than the network. Not through a proxy's tunnel for https: there
    // Qt's resumption after a full buffer sometimes stalls for about ten seconds, long enough to be taken for a
    // dead proxy; every chunk is written as it arrives anyway.
    if (proxy.type() == QNetworkProxy::NoProxy || proxy.type() == QNetworkProxy::DefaultProxy ||
        m_url.scheme() != QLatin1String("https"))
        m_reply->setReadBufferSize(ReadBufferBytes);
    emit progress(0, 0, 0);

    m_finishedConnection = QObject::connect(m_reply, &QNetworkReply::finished, this, &Downloader::saveToFile);
    m_errorConnection = QObject::connect(m_reply, &QNetworkReply::errorOccurred, this, &Downloader::_error);
    m_progressConnection =
        QObject::connect(m_reply, &QNetworkReply::downloadProgress, this, &Downloader::downloadProgress);
    m_readConnection = QObject::connect(m_reply, &QNetworkReply::readyRead, this, &Downloader::readData);
    m_metaDataConnection = QObject::connect(m_reply, &QNetworkReply::metaDataChanged, this, &Downloader::checkStatus);
    // Never ignored: they end the attempt, and the error says why the server was not trusted.
    m_tlsConnection =
        QObject::connect(m_reply, &QNetworkReply::sslErrors, this, [this](const QList<QSslError> &errors) {
            QStringList texts;
            for (const QSslError &error : errors)
                texts.append(error.errorString());
            m_tlsErrors = texts.join(QStringLiteral("; "));
        });

    m_elapsed.restart();
    m_sinceCheck.restart();
    startCheckTimer();
}

void Downloader::startCheckTimer()
{
    // The last check falls on the deadline.
    const qint64 left = std::max<qint64>(m_deadlineMs - m_sinceStart.elapsed(), 1);
    m_timeoutTimer.start(int(std::min<qint64>(m_timeout, left)));
}

void Downloader::checkStatus()
{
    if (!m_reply || sender() != m_reply)
        return;
    // The body of an error answer is no archive, and it may not end: the attempt ends at its headers. Redirects
    // Qt follows or refuses itself.
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || status.toInt() < 400)
        return;
    attemptFailed(QStringLiteral("Can not download ") + m_url.toString() + QStringLiteral(". Reason: server replied ") +
                  status.toString() + QLatin1Char(' ') +
                  m_reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
}

void Downloader::downloadProgress(qlonglong receive, qlonglong total)
{
    if (sender() != m_reply)
        return;
    LOG_INFO(QStringLiteral("Downloading: ") + QString::number(receive) + QLatin1Char('/') + QString::number(total));
    m_received = receive;
    const qint64 elapsedMs = m_elapsed.elapsed();
    const double speed = elapsedMs > 0 ? double(receive) / (double(elapsedMs) * 1000.0) : 0.0;
    emit progress(float(double(receive) / 1000000.0), float(double(total) / 1000000.0), float(speed));
}

void Downloader::readData()
{
    if (!m_reply || sender() != m_reply || !m_file)
        return;
    // The body of an answer Qt did not follow (a redirect) is no archive, but it counts against the cap.
    if (!isSuccessStatus(m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute))) {
        m_written += m_reply->skip(m_reply->bytesAvailable());
        if (m_written > m_maxBytes)
            failTooLarge();
        return;
    }
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > m_maxBytes) {
        failTooLarge();
        return;
    }
    if (m_buffer.isEmpty())
        m_buffer.resize(int(ReadBufferBytes));
    for (;;) {
        const qint64 read = m_reply->read(m_buffer.data(), m_buffer.size());
        if (read <= 0)
            return;
        m_written += read;
        if (m_written > m_maxBytes) {
            failTooLarge();
            return;
        }
        // A short write is followed by another, which reports why the disk took no more.
        for (qint64 done = 0; done < read;) {
            const qint64 count = m_file->write(m_buffer.constData() + done, read - done);
            if (count <= 0) {
                fail(QStringLiteral("Can not save file ") + m_path + QStringLiteral(". Reason: ") +
                     m_file->errorString());
                return;
            }
            done += count;
        }
    }
}

void Downloader::failTooLarge()
{
    m_refusedArchive = true;
    fail(QStringLiteral("Can not download ") + m_url.toString() +
         QStringLiteral(". Reason: the archive is larger than ") + QString::number(m_maxBytes) +
         QStringLiteral(" bytes"));
}

void Downloader::checkDownloadTimeout()
{
    if (m_sinceStart.elapsed() >= m_deadlineMs) {
        fail(QStringLiteral("Can not download ") + m_url.toString() + QStringLiteral(". Reason: not complete after ") +
             QString::number(m_deadlineMs / 1000) + QStringLiteral(" s"));
        return;
    }
    const qint64 delivered = m_received - m_receivedAtCheck;
    m_receivedAtCheck = m_received;
    // Not a byte during a whole interval: the stalled reply goes with the reset of the next attempt.
    if (delivered == 0) {
        attempt();
        return;
    }
    const qint64 intervalMs = m_sinceCheck.restart();
    if (delivered * 1000 < m_minBytesPerSecond * intervalMs) {
        attemptFailed(QStringLiteral("Can not download ") + m_url.toString() +
                      QStringLiteral(". Reason: slower than ") + QString::number(m_minBytesPerSecond) +
                      QStringLiteral(" bytes/s"));
        return;
    }
    startCheckTimer();
}

void Downloader::_error(QNetworkReply::NetworkError code)
{
    Q_UNUSED(code)
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply || reply != m_reply) {
        LOG_ERROR("Unexpected reply object");
        return;
    }
    QString reason = reply->errorString();
    if (!m_tlsErrors.isEmpty())
        reason += QStringLiteral(": ") + m_tlsErrors;
    attemptFailed(QStringLiteral("Can not download ") + reply->url().toString() + QStringLiteral(". Reason: ") +
                  reason);
}

void Downloader::attemptFailed(const QString &text)
{
    m_lastError = text;
    LOG_ERROR(m_lastError);
    if (m_proxyIndex <= systemProxies().size()) {
        LOG_ERROR("Can't download library, try another proxy");
        attempt();
        return;
    }
    reset();
    emit error();
}

void Downloader::saveToFile()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply || reply != m_reply) {
        LOG_ERROR("Unexpected reply object");
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        reset();
        return;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!isSuccessStatus(status)) {
        // A status Qt does not count as an error (a redirect it did not follow): a failed attempt all the same.
        attemptFailed(QStringLiteral("Can not download ") + reply->url().toString() +
                      QStringLiteral(". Reason: server replied ") + status.toString() + QLatin1Char(' ') +
                      reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString());
        return;
    }

    LOG_INFO("Downloading coplete");
    LOG_INFO("Start read data from stream");
    readData();
    if (!m_file)
        return;
    LOG_INFO("Read from stream successful. Save to file.");
    if (!m_file->commit()) {
        const QString text =
            QStringLiteral("Can not save file ") + m_path + QStringLiteral(". Reason: ") + m_file->errorString();
        m_file.reset();
        fail(text);
        return;
    }
    m_file.reset();
    LOG_INFO("Save to file successful");
    const QString path = m_path;
    reset();
    emit downloaded(path);
}
