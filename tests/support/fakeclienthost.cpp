/*
 * Hosts four remote-object sources on one URL and logs each GUI call to them as one text line, in
 * call order. Each source holds a raw back pointer to the host and records through record(), which
 * also emits called(). Notify calls answer from the host's public fields or the source's own
 * fields, read at call time, so a test sets them before the GUI asks. connectedNode() gives a
 * fresh node aimed at the same URL for the code under test.
 */
#include "fakeclienthost.h"

#include "common/metatypes.h"
#include "common/paths.h"
#include "core/remote/clientui.h"

#include <QRemoteObjectNode>

// An empty url falls back to Paths::remoteObjectsUrl(); m_url keeps the chosen address so
// connectedNode() dials the same place.
FakeClientHost::FakeClientHost(const QString &url) : m_url(url.isEmpty() ? Paths::remoteObjectsUrl() : url)
{
    registerCommonMetaTypes();
    m_host = QSharedPointer<QRemoteObjectHost>::create(QUrl(m_url));
    // Each source gets a raw pointer back to this host; the host owns them through shared
    // pointers, so they are destroyed with it.
    m_ui = QSharedPointer<Ui>::create(this);
    m_configuration = QSharedPointer<Configuration>::create(this);
    m_registration = QSharedPointer<Registration>::create(this);
    m_preview = QSharedPointer<Preview>::create(this);
    // Remoting starts only after all four sources exist.
    m_host->enableRemoting(m_ui.data());
    m_host->enableRemoting(m_configuration.data());
    m_host->enableRemoting(m_registration.data());
    m_host->enableRemoting(m_preview.data());
}

FakeClientHost::~FakeClientHost() = default;

// Makes a new node on each call, owned by the caller; the host keeps no reference to it.
QSharedPointer<QRemoteObjectNode> FakeClientHost::connectedNode() const
{
    auto node = QSharedPointer<QRemoteObjectNode>::create();
    node->connectToNode(QUrl(m_url));
    return node;
}

// Appends before emitting, so a slot on called() already finds the call in calls().
void FakeClientHost::record(const QString &call)
{
    m_calls.append(call);
    emit called(call);
}

namespace {
// Spells booleans as they appear in recorded calls: minimize(true) records
// "ClientUi::minimize(true)".
QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }
} // namespace

void FakeClientHost::Ui::notifyMinimize()
{
    m_host->record(QStringLiteral("ClientUi::notifyMinimize()"));
    // Answers with the host's minimized flag, whether minimize() last set it or the test assigned
    // it.
    emit minimizeResponse(m_host->minimized);
}

void FakeClientHost::Ui::notifyRegistration()
{
    m_host->record(QStringLiteral("ClientUi::notifyRegistration()"));
    if (m_host->registeredDevice)
        emit registered();
    else
        emit unregistered();
}

void FakeClientHost::Ui::notifyAuthorization()
{
    m_host->record(QStringLiteral("ClientUi::notifyAuthorization()"));
    // The choice of signal is left to ClientUi::announceAuthorization, which receives this source
    // and the test's status list.
    ClientUi::announceAuthorization(*this, m_host->statuses);
}

void FakeClientHost::Ui::notifyStatus()
{
    m_host->record(QStringLiteral("ClientUi::notifyStatus()"));
    emit statusChanged(m_host->statuses);
}

void FakeClientHost::Ui::minimize(bool isMinimized)
{
    // Stores the flag before recording, so minimize(true) followed by notifyMinimize() emits
    // minimizeResponse(true).
    m_host->minimized = isMinimized;
    m_host->record(QStringLiteral("ClientUi::minimize(") + boolText(isMinimized) + QLatin1Char(')'));
}

void FakeClientHost::Ui::acceptNewRegistration()
{
    m_host->record(QStringLiteral("ClientUi::acceptNewRegistration()"));
}

void FakeClientHost::Ui::forceReconnect() { m_host->record(QStringLiteral("ClientUi::forceReconnect()")); }

void FakeClientHost::Configuration::notifyConfig()
{
    m_host->record(QStringLiteral("ClientConfigurationForm::notifyConfig()"));
    emit configChanged(m_host->config);
}

void FakeClientHost::Configuration::notifyAnalyticsConfig()
{
    m_host->record(QStringLiteral("ClientConfigurationForm::notifyAnalyticsConfig()"));
    // Answers with the analytics part of the test's config together with the host's camera list.
    emit analyticsConfigResponse(m_host->config.analyticsConfig, m_host->cameras);
}

void FakeClientHost::Configuration::analyticsConfig(AnalyticsConfig analyticsConfig)
{
    received = analyticsConfig;
    m_host->record(QStringLiteral("ClientConfigurationForm::analyticsConfig()"));
}

void FakeClientHost::Configuration::analyticsSwitchedOn()
{
    m_host->record(QStringLiteral("ClientConfigurationForm::analyticsSwitchedOn()"));
}

void FakeClientHost::Configuration::analyticsSwitchedOff()
{
    m_host->record(QStringLiteral("ClientConfigurationForm::analyticsSwitchedOff()"));
}

void FakeClientHost::Configuration::autostart(bool isAutostart)
{
    m_host->record(QStringLiteral("ClientConfigurationForm::autostart(") + boolText(isAutostart) + QLatin1Char(')'));
}

void FakeClientHost::Configuration::localApi(QString address, QString origins)
{
    // Records both strings verbatim: localApi("a", "b") becomes
    // "ClientConfigurationForm::localApi(a, b)", and an empty origins still leaves the ", ".
    m_host->record(QStringLiteral("ClientConfigurationForm::localApi(") + address + QStringLiteral(", ") + origins +
                   QLatin1Char(')'));
}

void FakeClientHost::Configuration::mqtt(MqttConfig config)
{
    receivedMqtt = config;
    // Only the URL goes into the record; the full settings stay in receivedMqtt.
    m_host->record(QStringLiteral("ClientConfigurationForm::mqtt(") + config.url + QLatin1Char(')'));
}

void FakeClientHost::Configuration::notifySentData()
{
    m_host->record(QStringLiteral("ClientConfigurationForm::notifySentData()"));
    // Answers from this source's own sentData, not from a host field.
    emit sentDataResponse(sentData);
}

void FakeClientHost::Registration::notifyConfig()
{
    m_host->record(QStringLiteral("ClientRegistrationForm::notifyConfig()"));
    // Reads the same host config as Configuration::notifyConfig(), so both forms see identical
    // values.
    emit configChanged(m_host->config);
}

// Records only; no image is sent back.
void FakeClientHost::Preview::notifyImage() { m_host->record(QStringLiteral("ClientPreview::notifyImage()")); }

void FakeClientHost::Preview::notifyPreview()
{
    m_host->record(QStringLiteral("ClientPreview::notifyPreview()"));
    if (m_host->statuses.contains(KestrelonStatus::CameraOk))
        emit startPreview();
    else
        emit stopPreview();
}

void FakeClientHost::Preview::notifyDetections()
{
    m_host->record(QStringLiteral("ClientPreview::notifyDetections()"));
    // cameraSize starts at 640x480, so detections arrive with that size unless the test changes
    // it.
    emit detectionsResponse(cameraSize, persons);
}
