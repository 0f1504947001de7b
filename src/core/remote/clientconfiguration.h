/*
 * Declares the source object that the remote node exposes for the configuration form. Each slot
 * overrides one from the generated ClientConfigurationFormSource, and the .cpp hands its work to
 * the client.
 */
#pragma once

#include "rep_clientconfigurationform_source.h"

class KestrelonClient;

// The client side of the ClientConfigurationForm interface: settings, camera modes, analytics switch,
// autostart and download progress.
class ClientConfiguration : public ClientConfigurationFormSource
{
    Q_OBJECT
    Q_DISABLE_COPY(ClientConfiguration)

public:
    explicit ClientConfiguration(KestrelonClient *client, QObject *parent = nullptr);
    ~ClientConfiguration() override;

public slots:
    void notifyConfig() override;
    void notifyAnalyticsConfig() override;
    void analyticsConfig(AnalyticsConfig analyticsConfig) override;
    void analyticsSwitchedOn() override;
    void analyticsSwitchedOff() override;
    void autostart(bool isAutostart) override;
    void localApi(QString address, QString origins) override;
    void notifySentData() override;
    void mqtt(MqttConfig config) override;

private:
    // Not owned and set only by the constructor; the slots use it with no null check.
    KestrelonClient *m_client = nullptr;
};
