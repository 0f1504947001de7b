#pragma once

#include "common/kestrelonstatus.h"
#include "rep_clientui_source.h"

class KestrelonClient;

// The client side of the ClientUi interface: registration and authorization state, statuses, the
// minimise setting and the user's answers.
class ClientUi : public ClientUiSource
{
    Q_OBJECT
    Q_DISABLE_COPY(ClientUi)

public:
    explicit ClientUi(KestrelonClient *client, QObject *parent = nullptr);
    ~ClientUi() override;

    // Tells the GUI the most telling verdict among the statuses, if any; shared with the test hosts.
    static void announceAuthorization(ClientUiSource &ui, const KestrelonStatus::StatusList &statuses);

public slots:
    void notifyMinimize() override;
    void notifyRegistration() override;
    void notifyAuthorization() override;
    void notifyStatus() override;
    void minimize(bool isMinimized) override;
    void acceptNewRegistration() override;
    void forceReconnect() override;

private:
    KestrelonClient *m_client = nullptr;
};
