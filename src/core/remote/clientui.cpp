/*
 * Relays the GUI's ClientUi requests to KestrelonClient and reports back through the source's
 * signals. A minimise request is answered with the stored minimize flag, a status request with the
 * whole list, and an authorization request with a single verdict. announceAuthorization is static,
 * so any ClientUiSource can be driven from a status list. When none of its five codes is listed,
 * it emits nothing.
 */
#include "core/remote/clientui.h"

#include "common/logger.h"
#include "core/kestrelonclient.h"

ClientUi::ClientUi(KestrelonClient *client, QObject *parent) : ClientUiSource(parent), m_client(client) {}

ClientUi::~ClientUi() { LOG_TRACE(); }

void ClientUi::notifyMinimize() { emit minimizeResponse(m_client->getConfig()->minimize); }

void ClientUi::notifyRegistration() { m_client->notifyRegistration(); }

void ClientUi::notifyAuthorization() { announceAuthorization(*this, m_client->getStatusList()); }

void ClientUi::announceAuthorization(ClientUiSource &ui, const KestrelonStatus::StatusList &statuses)
{
    // The most telling verdict wins: a removed device may also be reported unlinked.
    if (statuses.contains(KestrelonStatus::DeviceRemoved))
        emit ui.deviceRemoved();
    else if (statuses.contains(KestrelonStatus::DeviceUnlinked))
        emit ui.deviceUnlinked();
    else if (statuses.contains(KestrelonStatus::DeviceNotExists))
        emit ui.deviceDoesNotExists();
    else if (statuses.contains(KestrelonStatus::DeviceNotPaid))
        emit ui.deviceDoesNotPaid();
    else if (statuses.contains(KestrelonStatus::SessionOk))
        emit ui.authorized();
}

void ClientUi::notifyStatus() { emit statusChanged(m_client->getStatusList()); }

void ClientUi::minimize(bool isMinimized) { m_client->receiveMinimize(isMinimized); }

// Emits the client's own signal rather than calling a method, so whatever is connected to
// acceptNewRegistartion acts on the user's answer.
void ClientUi::acceptNewRegistration() { emit m_client->acceptNewRegistartion(); }

// A forced reconnect from the GUI reaches the client as a refresh.
void ClientUi::forceReconnect() { m_client->receiveRefresh(); }
