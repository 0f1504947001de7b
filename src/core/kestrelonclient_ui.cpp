// The link to the user interface: the remote-object host with its four sources, and what the client does
// with the user's requests that arrive through them.
#include "core/kestrelonclient.h"

#include "common/logger.h"
#include "common/metatypes.h"
#include "common/paths.h"
#include "core/remote/clientconfiguration.h"
#include "core/remote/clientpreview.h"
#include "core/remote/clientregistration.h"
#include "core/remote/clientui.h"
#include "modules/cameramanager/usbcameramanager.h"
#include "modules/httpserver/analyticsdataprovider.h"
#include "modules/httpserver/httpserver.h"

#include <QJsonDocument>
#include <QRemoteObjectHost>

void KestrelonClient::buildRemoteSources()
{
    // A host that fails to listen is only logged; the sources are still created and enabled on it.
    m_remoteHost = QSharedPointer<QRemoteObjectHost>::create(QUrl(Paths::remoteObjectsUrl()));
    if (m_remoteHost->lastError() != QRemoteObjectNode::NoError)
        LOG_ERROR(QStringLiteral("Remote objects host failed on ") + Paths::remoteObjectsUrl());
    // The common metatypes are registered before any source is remoted.
    registerCommonMetaTypes();

    m_clientUi = QSharedPointer<ClientUi>::create(this);
    m_clientConfiguration = QSharedPointer<ClientConfiguration>::create(this);
    m_clientRegistration = QSharedPointer<ClientRegistration>::create(this);
    m_clientPreview = QSharedPointer<ClientPreview>::create(this);
    m_remoteHost->enableRemoting(m_clientUi.data());
    m_remoteHost->enableRemoting(m_clientConfiguration.data());
    m_remoteHost->enableRemoting(m_clientRegistration.data());
    m_remoteHost->enableRemoting(m_clientPreview.data());
}

void KestrelonClient::notifyDetections()
{
    // The flag is set before the query goes out; the persons come back later from the provider.
    m_detectionsAsked = true;
    m_analyticsProvider->queryPersons();
}

void KestrelonClient::receiveAnalyticsConfig(AnalyticsConfig analyticsConfig)
{
    LOG_INFO(QStringLiteral("Receive analytics config from GUI") + QStringLiteral(" Config: ") +
             QString::fromUtf8(QJsonDocument(analyticsConfig.toJson()).toJson(QJsonDocument::Compact)));
    // Only USB configurations are checked; an unavailable camera rejects the whole configuration,
    // and the saved one is sent back to the form. IP camera configurations are taken as given.
    if (analyticsConfig.cameraType == AnalyticsConfig::UsbCamera &&
        !m_cameraManager->isAvailable(analyticsConfig.usbCameraConfig)) {
        notifyAnalyticsConfig();
        LOG_ERROR("Analytics config invalid");
        return;
    }
    m_config->analyticsConfig = analyticsConfig;
    saveConfig();
    LOG_INFO("Analytics config setted");
    emit analyticsConfigChanged();
    notifyAnalyticsConfig();
}

void KestrelonClient::receiveAnalyticsSwitchedOff()
{
    LOG_INFO("Receive analytics stop from GUI");
    m_config->analyticsSwitchedOff = true;
    saveConfig();
    emit analyticsSwitchedOff();
}

void KestrelonClient::receiveAnalyticsSwitchedOn()
{
    LOG_INFO("Receive analytics start from GUI");
    m_config->analyticsSwitchedOff = false;
    saveConfig();
    emit analyticsSwitchedOn();
}

void KestrelonClient::receiveAutostart(bool isAutostart) { emit changeAutostart(isAutostart); }

void KestrelonClient::receiveMinimize(bool isMinimized)
{
    // The setting is saved even when it is unchanged, but the form is told only when it changes.
    const bool changed = m_config->minimize != isMinimized;
    m_config->minimize = isMinimized;
    saveConfig();
    if (changed)
        notifyMinimize();
}

void KestrelonClient::receiveLocalApi(QString address, QString origins)
{
    LOG_INFO(QStringLiteral("Receive local API access from GUI: ") + address + QStringLiteral(", origins ") + origins);
    const HttpAccess access = HttpAccess::fromSettings(address, origins);
    // Whatever address is given, only two values are stored: the loopback address or any address,
    // as HttpAccess decides.
    m_config->localApiAddress = access.loopbackOnly ? HttpAccess::LoopbackAddress : HttpAccess::AnyAddress;
    m_config->localApiOrigins = access.origins.join(QLatin1Char(' '));
    saveConfig();
    emit m_clientConfiguration->configChanged(*m_config);
    // The HTTP server gets the new access through a queued call, in its own thread; without a
    // server the settings are only saved.
    if (HTTPServer *server = m_httpServer.data())
        QMetaObject::invokeMethod(
            server, [server, access] { server->setAccess(access); }, Qt::QueuedConnection);
}

// The form's answers are passed on to acceptRegistration and rejectRegistartion.
void KestrelonClient::reciveAcceptNewRegistartion() { acceptRegistration(); }

void KestrelonClient::reciveRejectNewRegistartion() { rejectRegistartion(); }
