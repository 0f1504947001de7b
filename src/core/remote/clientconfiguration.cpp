/*
 * Forwards each call that the GUI makes through the remote ClientConfigurationForm interface to
 * the KestrelonClient it was given. The only exception is notifyConfig, which answers with
 * configChanged carrying the client's current settings record. The client pointer is not owned, is
 * stored once by the constructor and is used by every slot without a null check, so the client
 * must outlive this object.
 */
#include "core/remote/clientconfiguration.h"

#include "common/logger.h"
#include "core/kestrelonclient.h"

ClientConfiguration::ClientConfiguration(KestrelonClient *client, QObject *parent)
    : ClientConfigurationFormSource(parent), m_client(client)
{}

ClientConfiguration::~ClientConfiguration() { LOG_TRACE(); }

// getConfig() is dereferenced directly, so the client must always have a settings record by the
// time the GUI asks.
void ClientConfiguration::notifyConfig() { emit configChanged(*m_client->getConfig()); }

void ClientConfiguration::notifyAnalyticsConfig() { m_client->notifyAnalyticsConfig(); }

void ClientConfiguration::analyticsConfig(AnalyticsConfig analyticsConfig)
{
    m_client->receiveAnalyticsConfig(analyticsConfig);
}

void ClientConfiguration::analyticsSwitchedOn() { m_client->receiveAnalyticsSwitchedOn(); }

void ClientConfiguration::analyticsSwitchedOff() { m_client->receiveAnalyticsSwitchedOff(); }

void ClientConfiguration::autostart(bool isAutostart) { m_client->receiveAutostart(isAutostart); }

void ClientConfiguration::localApi(QString address, QString origins) { m_client->receiveLocalApi(address, origins); }

void ClientConfiguration::mqtt(MqttConfig config) { m_client->receiveMqtt(config); }

void ClientConfiguration::notifySentData() { m_client->notifySentData(); }
