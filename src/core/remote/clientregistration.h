#pragma once

#include "rep_clientregistrationform_source.h"

class KestrelonClient;

// The client side of the ClientRegistrationForm interface: the settings record with the PIN.
class ClientRegistration : public ClientRegistrationFormSource
{
    Q_OBJECT
    Q_DISABLE_COPY(ClientRegistration)

public:
    explicit ClientRegistration(KestrelonClient *client, QObject *parent = nullptr);
    ~ClientRegistration() override;

public slots:
    void notifyConfig() override;

private:
    KestrelonClient *m_client = nullptr;
};
