// Library updates: the periodic version check, the download of a new library archive and the restart that
// installs it.
#include "core/kestrelonclient.h"

#include "common/logger.h"
#include "common/paths.h"
#include "core/remote/clientconfiguration.h"
#include "modules/commandmanager/commandmanager.h"
#include "modules/downloader/downloader.h"
#include "modules/installer/libraryinstaller.h"

#include <algorithm>

namespace {
// Until the server names one, the archive of the library this build ships with, on the download server
// beside the analytics server, over https; a signed archive must be signed for this version.
const QString DefaultLibraryVersion = QStringLiteral("1.10.0");

QString defaultLibraryDownloadUrl(const QString &serverHost)
{
    return QStringLiteral("https://") + serverHost + QStringLiteral(":8443/downloads/libanalytics/analytics_common_") +
           DefaultLibraryVersion + QStringLiteral(".zip");
}
} // namespace

void KestrelonClient::buildDownloader()
{
    m_libraryDownloadUrl = defaultLibraryDownloadUrl(m_settings.serverHost);
    m_offeredVersion = DefaultLibraryVersion;
    m_downloader = QSharedPointer<Downloader>::create(m_settings.downloadTimeoutMs);
    m_downloader->setMaxBytes(m_settings.downloadMaxBytes);
    m_downloader->setPlainHttpAllowed(LibraryInstaller::signaturesEnforced());
    QObject::connect(m_downloader.data(), &Downloader::downloaded, this, [this] {
        LibraryInstaller::recordOfferedVersion(m_offeredVersion);
        emit libraryDownloaded();
    });
    // Nothing a download meets condemns the version for good: a forged length or a portal's page is the way's
    // doing, not the archive's. It is tried again after a pause.
    QObject::connect(m_downloader.data(), &Downloader::error, this, [this] {
        m_downloadFailed = true;
        LibraryInstaller::recordFailedAttempt(m_offeredVersion);
        emit downloadingError();
    });
    QObject::connect(m_downloader.data(), &Downloader::progress, m_clientConfiguration.data(),
                     &ClientConfiguration::downloadProgress);
    QObject::connect(m_commandManager.data(), &CommandManager::versionResponse, this,
                     &KestrelonClient::compareLibraryVersion);
    // The transport lives in the library: one that can not log in must not stay.
    if (LibraryInstaller::awaitingFirstLogin()) {
        m_trialLoginTimer.setSingleShot(true);
        QObject::connect(&m_trialLoginTimer, &QTimer::timeout, this, [this] {
            LOG_ERROR(QStringLiteral("The new analytics library did not log in within ") +
                      QString::number(m_settings.trialLoginTimeoutMs / 1000) +
                      QStringLiteral(" s; restart to put the previous one back"));
            restartApplication(0);
        });
        m_trialLoginTimer.start(m_settings.trialLoginTimeoutMs);
    }
}

void KestrelonClient::startUpdateCheck()
{
    requestAnalyticsVersion();
    m_updateCheckTimer.start(m_settings.updateCheckIntervalMs);
}

void KestrelonClient::stopUpdateCheck() { m_updateCheckTimer.stop(); }

void KestrelonClient::requestAnalyticsVersion()
{
    // Right after an update, and right after a failed download, the next timed check asks the server.
    if (m_updatedOnStart || m_downloadFailed)
        emit newVersionNotAvailable();
    else
        m_commandManager->version();
    m_updatedOnStart = false;
    m_downloadFailed = false;
}

void KestrelonClient::compareLibraryVersion(QString version, QString URL)
{
    LOG_INFO(QStringLiteral("New analytics lybrary available by url") + URL);
    m_libraryDownloadUrl = URL;
    m_offeredVersion = version;
    // The installed version is the one its signed list named: the library may report another, which must not
    // make the same archive look new at every check.
    QString installed = LibraryInstaller::installedVersion();
    if (installed.isEmpty())
        installed = m_config->analyticsVersion;
    if (version.isEmpty() || version == installed) {
        emit newVersionNotAvailable();
        return;
    }
    if (version == LibraryInstaller::rejectedVersion()) {
        if (m_refusalReported != version)
            LOG_WARNING(QStringLiteral("Analytics library ") + version +
                        QStringLiteral(" was refused before; it is not downloaded again"));
        m_refusalReported = version;
        emit newVersionNotAvailable();
        return;
    }
    if (const QDateTime retry = retryTime(version); retry.isValid() && QDateTime::currentDateTimeUtc() < retry) {
        const LibraryInstaller::FailedAttempts attempts = LibraryInstaller::failedAttempts();
        const QString reported = version + QLatin1Char('/') + QString::number(attempts.count);
        if (m_retryReported != reported)
            LOG_WARNING(QStringLiteral("Analytics library ") + version + QStringLiteral(" failed ") +
                        QString::number(attempts.count) + QStringLiteral(" time(s); it is tried again after ") +
                        retry.toString(Qt::ISODate));
        m_retryReported = reported;
        emit newVersionNotAvailable();
        return;
    }
    emit newVersionAvailable();
}

QDateTime KestrelonClient::retryTime(const QString &version) const
{
    const LibraryInstaller::FailedAttempts attempts = LibraryInstaller::failedAttempts();
    if (attempts.version != version || attempts.count <= 0 || !attempts.last.isValid())
        return {};
    qint64 pause = m_settings.updateRetryBaseMs;
    for (int i = 1; i < attempts.count && pause < m_settings.updateRetryMaxMs; ++i)
        pause *= 2;
    return attempts.last.addMSecs(std::min(pause, m_settings.updateRetryMaxMs));
}

void KestrelonClient::downloadAnalytics()
{
    m_downloader->download(m_libraryDownloadUrl, LibraryInstaller::archivePath());
}
