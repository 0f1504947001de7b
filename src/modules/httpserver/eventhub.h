#pragma once

#include "common/camerahealth.h"
#include "common/personinfo.h"
#include "modules/httpserver/personevents.h"

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QTimer>

#include <vector>

class QTcpSocket;

// Limits of the event stream; tests pass short intervals.
struct EventStreamSettings
{
    static constexpr int DefaultPollMs = 200;
    static constexpr int DefaultHeartbeatMs = 15000;
    static constexpr int DefaultMaxClients = 32;
    static constexpr qint64 DefaultMaxBufferedBytes = 256 * 1024;

    int pollMs = DefaultPollMs;
    int heartbeatMs = DefaultHeartbeatMs;
    int maxClients = DefaultMaxClients;
    // A client that has not read this much of what was sent to it is dropped.
    qint64 maxBufferedBytes = DefaultMaxBufferedBytes;
    int logCapacity = EventLog::DefaultCapacity;
};

// The clients of GET /events and what they are sent. Lives in the HTTP server's thread. While at least one client
// is connected it asks the analytics worker for its persons at a bounded rate and sends what changed; with none
// it does nothing.
class EventHub : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(EventHub)

public:
    explicit EventHub(const EventStreamSettings &settings = {}, QObject *parent = nullptr);
    ~EventHub() override;

    // The hub of the running HTTP server, used from that server's thread.
    static EventHub *instance();

    // Takes the socket as an event client: writes the stream's head, then what the client missed after
    // `lastEventId` (or a reset event when that is too old), then the camera's state. False when the hub is full.
    bool addClient(QTcpSocket *socket, const QByteArray &lastEventId);
    // Drops a client that broke the stream's rules.
    void dropClient(QTcpSocket *socket, const char *why);
    int clientCount() const;
    // Numbers an event, keeps it for resuming clients and sends it to everyone.
    void publish(StreamEvent event);

private slots:
    void poll();
    void receivePersons(std::vector<PersonInfo> persons, QSize cameraSize);
    void receiveCameraHealth(CameraHealth health);
    void heartbeat();

private:
    void write(QTcpSocket *socket, const QByteArray &bytes);
    void forgetGone();
    void updateTimers();

    EventStreamSettings m_settings;
    QList<QPointer<QTcpSocket>> m_clients;
    PersonEvents m_persons;
    EventLog m_log;
    QElapsedTimer m_clock;
    QTimer m_pollTimer;
    QTimer m_heartbeatTimer;
    QMetaObject::Connection m_provider;
    QMetaObject::Connection m_cameraProvider;
    // The camera state the clients were last told.
    CameraHealth::State m_cameraState = CameraHealth::State::Absent;
};
