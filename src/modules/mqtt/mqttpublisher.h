#pragma once

#include "common/camerahealth.h"
#include "common/mqttconfig.h"
#include "common/personinfo.h"
#include "modules/httpserver/personevents.h"

#include <QElapsedTimer>
#include <QObject>
#include <QSize>
#include <QTimer>

#include <deque>
#include <vector>

class MqttConnection;

// The publisher's intervals and bounds; tests pass short ones.
struct MqttPublisherSettings
{
    static constexpr int DefaultPollMs = 500;
    static constexpr int DefaultStatsMs = 60000;
    static constexpr int DefaultRetryFirstMs = 1000;
    static constexpr int DefaultRetryMaxMs = 60000;
    static constexpr int DefaultQueueCapacity = 1000;

    // How often the worker is asked for its persons while the publisher is on.
    int pollMs = DefaultPollMs;
    int statsMs = DefaultStatsMs;
    // The pause before the next attempt after a failed or lost connection: doubled with each failure in a row,
    // up to the cap.
    int retryFirstMs = DefaultRetryFirstMs;
    int retryMaxMs = DefaultRetryMaxMs;
    // Person events kept while the broker is away; the oldest go first beyond it.
    int queueCapacity = DefaultQueueCapacity;
};

// Publishes the device's person events, camera health, figures and Home Assistant discovery to an MQTT
// broker. Lives in a thread of its own; everything reaches it through queued calls.
class MqttPublisher : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(MqttPublisher)

public:
    explicit MqttPublisher(const MqttPublisherSettings &settings = {}, QObject *parent = nullptr);
    ~MqttPublisher() override;

    static void registerMetaTypes();
    bool isConnected() const { return m_connected; }
    int queued() const { return int(m_queue.size()); }

signals:
    // Asks the worker for its persons; the answer comes to receivePersons.
    void personsRequest();

public slots:
    // Starts, changes or stops the publisher. The device id names the client and the topics unless the
    // settings do; without either the publisher waits for the id.
    void configure(MqttConfig config, qint64 deviceId, QString deviceName, QString libraryVersion);
    void receivePersons(std::vector<PersonInfo> persons, QSize cameraSize);
    void receiveCameraHealth(CameraHealth health);
    // The analytics stopped: everyone in view has left.
    void analyticsStopped();
    // Ends the connection in order (offline, then disconnect), as at the program's end.
    void shutdown();

private:
    struct Outgoing
    {
        QString topic;
        QByteArray payload;
    };

    void connectNow();
    void connectionUp();
    void connectionFailed(const QString &reason);
    void scheduleRetry();
    void messagePublished(int messageId);
    void messageArrived(const QString &topic, const QByteArray &payload);
    void poll();
    void publishEvent(const StreamEvent &event);
    void sendEvent(const Outgoing &event);
    void publishStats();
    void publishDiscovery();
    void removeDiscovery();
    void stop(bool removeDiscovery);
    // Logs a failure once, until the reason changes or a connection succeeds.
    void reportFailure(const QString &text);
    QString endpoint() const;

    MqttPublisherSettings m_settings;
    MqttConnection *m_connection = nullptr;
    MqttConfig m_config;
    QString m_prefix;
    QString m_clientId;
    QString m_deviceName;
    QString m_libraryVersion;
    bool m_connected = false;
    QString m_lastFailure;
    int m_failuresInRow = 0;
    quint64 m_connections = 0;
    QTimer m_retryTimer;
    QTimer m_pollTimer;
    QTimer m_statsTimer;
    QElapsedTimer m_clock;
    QElapsedTimer m_started;

    PersonEvents m_persons;
    qint64 m_nextEventId = 0;
    int m_personsNow = 0;
    int m_attentiveNow = 0;
    CameraHealth m_camera;
    // Events waiting for the broker, oldest first, and those handed to it that it has not yet taken, by
    // message id in the order sent: a lost connection puts them back in front of the queue.
    std::deque<Outgoing> m_queue;
    std::deque<std::pair<int, Outgoing>> m_inFlight;
};
