// Library updates: the periodic version check, the download of a new library archive and the restart that
// installs it.
#include "core/kestrelonclient.h"

#include "common/logger.h"
#include "common/paths.h"
#include "core/remote/clientconfiguration.h"
#include "modules/commandmanager/commandmanager.h"
#include "modules/downloader/downloader.h"
#include "modules/installer/libraryinstaller.h"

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
    QObject::connect(m_downloader.data(), &Downloader::downloaded, this, [this] {
        LibraryInstaller::recordOfferedVersion(m_offeredVersion);
        emit libraryDownloaded();
    });
    QObject::connect(m_downloader.data(), &Downloader::error, this, [this] {
        m_downloadFailed = true;
        if (m_downloader->refusedArchive())
            LibraryInstaller::recordRejectedVersion(m_offeredVersion);
        emit downloadingError();
    });
    QObject::connect(m_downloader.data(), &Downloader::progress, m_clientConfiguration.data(),
                     &ClientConfiguration::downloadProgress);
    QObject::connect(m_commandManager.data(), &CommandManager::versionResponse, this,
                     &KestrelonClient::compareLibraryVersion);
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
    if (version == m_config->analyticsVersion) {
        emit newVersionNotAvailable();
        return;
    }
    if (!version.isEmpty() && version == LibraryInstaller::rejectedVersion()) {
        if (m_refusalReported != version)
            LOG_WARNING(QStringLiteral("Analytics library ") + version +
                        QStringLiteral(" was refused before; it is not downloaded again"));
        m_refusalReported = version;
        emit newVersionNotAvailable();
        return;
    }
    emit newVersionAvailable();
}

void KestrelonClient::downloadAnalytics()
{
    m_downloader->download(m_libraryDownloadUrl, LibraryInstaller::archivePath());
}
