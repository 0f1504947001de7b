// The fleet publisher: in a thread of its own, fed the worker's person lists and camera health, named by the
// device's id once the device has one.
#include "core/kestrelonclient.h"

#include "common/logger.h"
#include "modules/analytics/analyticslibrary.h"
#include "modules/analyticsworker/analytics.h"
#include "modules/mqtt/mqttpublisher.h"

#include <QJsonDocument>
#include <QThread>

void KestrelonClient::buildMqtt()
{
    LOG_TRACE();
    MqttPublisher::registerMetaTypes();
    m_mqtt = QSharedPointer<MqttPublisher>(new MqttPublisher(m_settings.mqtt), &QObject::deleteLater);
    MqttPublisher *publisher = m_mqtt.data();
    const auto queued = Qt::QueuedConnection;
    QObject::connect(publisher, &MqttPublisher::personsRequest, m_analytics.data(), &Analytics::getPersons, queued);
    // Every list the worker gives out serves the publisher, whoever asked for it.
    QObject::connect(m_analytics.data(), &Analytics::getPersonsResponse, publisher, &MqttPublisher::receivePersons,
                     queued);
    QObject::connect(m_analytics.data(), &Analytics::cameraHealthResponse, publisher,
                     &MqttPublisher::receiveCameraHealth, queued);
    QObject::connect(this, &KestrelonClient::analyticsStopped, publisher, &MqttPublisher::analyticsStopped, queued);
    m_mqttThread = startWorkerThread(QStringLiteral("MqttThread"), publisher);
    applyMqtt();
}

void KestrelonClient::applyMqtt()
{
    if (!m_mqtt)
        return;
    QMetaObject::invokeMethod(
        m_mqtt.data(),
        [publisher = m_mqtt.data(), config = m_config->mqtt, id = m_config->analyticsId, name = m_config->deviceName,
         library = m_library ? m_library->version() : QString()] { publisher->configure(config, id, name, library); },
        Qt::QueuedConnection);
}

void KestrelonClient::receiveMqtt(MqttConfig config)
{
    LOG_INFO(QStringLiteral("MQTT settings from the form: ") +
             QString::fromUtf8(QJsonDocument(config.toLogJson()).toJson(QJsonDocument::Compact)));
    m_config->mqtt = config;
    saveConfig();
    applyMqtt();
}
