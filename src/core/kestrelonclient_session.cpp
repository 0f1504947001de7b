// The session with the server: PIN and registration, login, the server's verdicts on the device, freeze,
// and the status list published to the user interface.
#include "core/kestrelonclient.h"

#include "common/constants.h"
#include "common/logger.h"
#include "common/supervision.h"
#include "core/remote/clientui.h"
#include "modules/cameramanager/usbcameramanager.h"
#include "modules/commandmanager/commandmanager.h"
#include "modules/downloader/downloader.h"
#include "modules/installer/libraryinstaller.h"
#include "modules/websocket/websocketclient.h"

#include <QTime>
#include <QtGlobal>

namespace {
// Each of the six PIN characters is drawn independently, as qrand modulo the size of this
// alphabet.
const QString PinAlphabet = QStringLiteral("ABCDEFGHIJKLMNPQRSTUVWXYZ123456789");
constexpr int PinLength = 6;
} // namespace

// changed() is emitted before save(), so listeners act on the new values before they are written
// to disk.
void KestrelonClient::saveConfig()
{
    emit m_config->changed();
    m_config->save();
}

void KestrelonClient::notifyRegistration()
{
    // Registration needs both a PIN and a key; if either is empty the device reports unregistered.
    if (m_config->PIN.isEmpty() || m_config->analyticsKey.isEmpty()) {
        emit m_clientUi->unregistered();
        emit unregistered();
    } else {
        emit registered();
        emit m_clientUi->registered();
    }
}

void KestrelonClient::registrationRequest()
{
    // Every registration request makes and saves a new PIN before sending it.
    generatePin();
    m_commandManager->registration(m_config->PIN);
}

void KestrelonClient::generatePin()
{
    LOG_TRACE();
    LOG_INFO("Generate new pin");
    // Seeded by the time of day, as the PIN has always been made; two PINs of the same millisecond agree.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    qsrand(static_cast<uint>(QTime::currentTime().msecsSinceStartOfDay()));
    QString pin;
    for (int i = 0; i < PinLength; ++i)
        pin.append(PinAlphabet.at(qrand() % PinAlphabet.size()));
    QT_WARNING_POP
    m_config->PIN = pin;
    saveConfig();
}

// After the key is stored, registration goes on as a login that reports the device as not frozen.
void KestrelonClient::registrate(int analyticsId, QString analyticsKey, QString deviceName)
{
    m_config->analyticsKey = analyticsKey;
    saveConfig();
    authorize(analyticsId, 0, deviceName);
}

void KestrelonClient::authorizationRequest() { m_commandManager->login(m_config->analyticsKey, m_config->PIN); }

// Any nonzero frozen value means frozen. The trial login timer is stopped and the installed
// library confirmed before authorized() is emitted, and notifyFreeze runs last, so frozen or
// unfrozen always follows authorized.
void KestrelonClient::authorize(int analyticsId, int frozen, QString deviceName)
{
    m_config->deviceName = deviceName;
    // Set before changed(): the status readers on the HTTP thread see the copy taken then.
    m_config->analyticsId = analyticsId;
    saveConfig();
    applyMqtt();
    m_frozen = frozen != 0;
    m_trialLoginTimer.stop();
    LibraryInstaller::confirmInstalledLibrary();
    emit authorized();
    emit m_clientUi->authorized();
    notifyFreeze();
}

// Re-announces the stored freeze flag without changing it.
void KestrelonClient::notifyFreeze()
{
    if (m_frozen)
        emit frozen();
    else
        emit unfrozen();
}

void KestrelonClient::freeze()
{
    LOG_VERBOSE("Feeze");
    m_frozen = true;
    emit frozen();
}

void KestrelonClient::unfreeze()
{
    LOG_VERBOSE("Unfreeze");
    m_frozen = false;
    emit unfrozen();
}

// USB cameras are polled only while the device is unfrozen.
void KestrelonClient::unfrozenEntered() { m_cameraManager->startPolling(m_settings.cameraPollIntervalMs); }

void KestrelonClient::unfrozenExited() { m_cameraManager->stopPolling(); }

void KestrelonClient::deviceHasBeenRemovedEntered()
{
    LOG_INFO("Device has been removed");
    emit sessionUnathorized();
    emit deviceRemoved();
}

void KestrelonClient::deviceHasBeenUnlinkedEntered()
{
    LOG_INFO("Device has been unlinked");
    emit sessionUnathorized();
    emit deviceUnlinked();
}

// Of these verdicts only not paid schedules another authorization attempt; a device that does not
// exist is treated as removed.
void KestrelonClient::deviceDoesNotPaidEntered()
{
    LOG_INFO(QStringLiteral("Device does not paid. Next autorization after: ") +
             QString::number(m_settings.reauthorizationDelayMs));
    emit sessionUnathorized();
    m_reauthorizationTimer.start(m_settings.reauthorizationDelayMs);
}

void KestrelonClient::deviceDoesNotExistsEntered()
{
    LOG_INFO(QStringLiteral("Device does not exists. Next authorization after:") +
             QString::number(m_settings.reauthorizationDelayMs));
    emit sessionUnathorized();
    emit deviceRemoved();
}

// An authorization error keeps the session and only retries after the reauthorization delay.
void KestrelonClient::authError()
{
    LOG_ERROR(QStringLiteral("Authorization error. Try again after ") +
              QString::number(m_settings.reauthorizationDelayMs));
    m_reauthorizationTimer.start(m_settings.reauthorizationDelayMs);
}

void KestrelonClient::acceptRegistration() { emit acceptNewRegistartion(); }

void KestrelonClient::rejectRegistartion() {}

// The key and id are forgotten but the PIN is kept, so notifyRegistration then reports
// unregistered.
void KestrelonClient::registerRemovedDevice()
{
    m_config->analyticsKey.clear();
    m_config->analyticsId = 0;
    saveConfig();
}

// An unlinked device keeps its key and only gets a new PIN.
void KestrelonClient::registerUnlinkedDevice() { generatePin(); }

void KestrelonClient::paymentRequiredEntered() { emit stopAnalyticsRequest(); }

void KestrelonClient::updateStatuses(QList<KestrelonStatus::Status> list)
{
    m_statuses = KestrelonStatus::StatusList(list);
    notifyStatuses();
}

void KestrelonClient::notifyStatuses()
{
    // Publishing statuses counts as the client loop checking in with supervision.
    Supervision::checkIn(Supervision::Part::ClientLoop);
    // The descriptions are rebuilt on each call, so they carry the transport's latest error text
    // and the downloader's last error.
    m_statuses.setDescription(KestrelonStatus::NoConnection,
                              m_transport->errorString() + Constants::applicationName +
                                  QStringLiteral(" requires following ports to be opened for outbound connections: ") +
                                  QString::number(m_settings.lockProbePort) + QStringLiteral(", ") +
                                  QString::number(m_settings.serverPort) +
                                  QStringLiteral(".\nPlease contact your network administrator.\n"));
    const QString downloadError = m_downloader ? m_downloader->lastError() : QString();
    m_statuses.setDescription(
        KestrelonStatus::LibraryNotLoaded,
        m_libraryLoadError + (downloadError.isEmpty() ? QString() : downloadError + QLatin1Char('\n')) +
            QStringLiteral("\nNext attempt after ") + QString::number(m_settings.updateCheckIntervalMs / 60000) +
            QStringLiteral(" minutes"));
    emit statusChanged(m_statuses);
    emit m_clientUi->statusChanged(m_statuses);
}

void KestrelonClient::notifyMinimize()
{
    emit minimizeResponse(m_config->minimize);
    emit m_clientUi->minimizeResponse(m_config->minimize);
}

void KestrelonClient::receiveRefresh()
{
    // Refresh acts only on the top status: a lost connection forces a reconnect and an unloaded
    // library forces an update download; any other status is ignored.
    switch (m_statuses.top().code) {
    case KestrelonStatus::NoConnection:
        LOG_INFO("Force reconnect by user");
        emit forceReconnect();
        break;
    case KestrelonStatus::LibraryNotLoaded:
        LOG_INFO("Force download update by user");
        emit newVersionAvailable();
        break;
    default:
        break;
    }
}
