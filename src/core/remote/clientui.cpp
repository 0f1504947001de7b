#include "core/remote/clientui.h"

#include "common/logger.h"
#include "core/kestrelonclient.h"

ClientUi::ClientUi(KestrelonClient *client, QObject *parent) : ClientUiSource(parent), m_client(client) {}

ClientUi::~ClientUi() { LOG_TRACE(); }

void ClientUi::notifyMinimize() { emit minimizeResponse(m_client->getConfig()->minimize); }

void ClientUi::notifyRegistration() { m_client->notifyRegistration(); }

void ClientUi::notifyAuthorization()
{
    // The most telling verdict wins: a removed device may also be reported unlinked.
    const KestrelonStatus::StatusList statuses = m_client->getStatusList();
    if (statuses.contains(KestrelonStatus::DeviceRemoved))
        emit deviceRemoved();
    else if (statuses.contains(KestrelonStatus::DeviceUnlinked))
        emit deviceUnlinked();
    else if (statuses.contains(KestrelonStatus::DeviceNotExists))
        emit deviceDoesNotExists();
    else if (statuses.contains(KestrelonStatus::DeviceNotPaid))
        emit deviceDoesNotPaid();
    else if (statuses.contains(KestrelonStatus::SessionOk))
        emit authorized();
}

void ClientUi::notifyStatus() { emit statusChanged(m_client->getStatusList()); }

void ClientUi::minimize(bool isMinimized) { m_client->receiveMinimize(isMinimized); }

void ClientUi::acceptNewRegistration() { emit m_client->acceptNewRegistartion(); }

void ClientUi::forceReconnect() { m_client->receiveRefresh(); }
