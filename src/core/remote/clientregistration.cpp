/*
 * Answers notifyConfig by emitting configChanged with the client's current settings record.
 */
#include "core/remote/clientregistration.h"

#include "common/logger.h"
#include "core/kestrelonclient.h"

ClientRegistration::ClientRegistration(KestrelonClient *client, QObject *parent)
    : ClientRegistrationFormSource(parent), m_client(client)
{}

ClientRegistration::~ClientRegistration() { LOG_TRACE(); }

void ClientRegistration::notifyConfig() { emit configChanged(*m_client->getConfig()); }
