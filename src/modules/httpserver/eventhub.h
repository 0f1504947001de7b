#pragma once

#include "common/camerahealth.h"
#include "common/personinfo.h"
#include "modules/httpserver/personevents.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSharedPointer>
#include <QSize>
#include <QThread>
#include <QTimer>

#include <vector>

class EventClients;
class HttpRequest;
class QTcpSocket;

// Limits of the event stream; tests pass short intervals.
struct EventStreamSettings
{
    static constexpr int DefaultPollMs = 200;
    static constexpr int DefaultHeartbeatMs = 15000;
    static constexpr int DefaultMaxClients = 32;
    // A few tabs of one player; more from one address would lock the others out.
    static constexpr int DefaultMaxClientsPerAddress = 4;
    static constexpr qint64 DefaultMaxBufferedBytes = 256 * 1024;

    int pollMs = DefaultPollMs;
    int heartbeatMs = DefaultHeartbeatMs;
    int maxClients = DefaultMaxClients;
    int maxClientsPerAddress = DefaultMaxClientsPerAddress;
    // A client that has not read this much of what was sent to it is dropped.
    qint64 maxBufferedBytes = DefaultMaxBufferedBytes;
    int logCapacity = EventLog::DefaultCapacity;
    // 0: above every id given out before (see EventLog).
    qint64 firstEventId = 0;
};

// The clients of GET /events and what they are sent. Lives in the HTTP server's thread; the clients' sockets live
// in a thread of the hub's own (EventClients). While at least one client is connected it asks the analytics worker
// for its persons at a bounded rate and sends what changed; with none it does nothing.
class EventHub : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(EventHub)

public:
    explicit EventHub(const EventStreamSettings &settings = {}, QObject *parent = nullptr);
    ~EventHub() override;

    // The hub of the running HTTP server, used from that server's thread.
    static EventHub *instance();

    // Whether one more client from `address` is taken.
    bool admits(const QString &address) const;
    // Takes over the connection, which must have no parent and no other user: the clients' thread writes the
    // stream's head, then what the client missed after its Last-Event-ID (or, for a new client or one whose id is
    // too old, a reset and an enter event for everyone in view), then the camera's state, then every event.
    // `headers` say which pages may read the stream.
    void addClient(QTcpSocket *socket, QSharedPointer<HttpRequest> request, const QByteArray &headers);
    // Clients connected, counting those on their way in.
    int clientCount() const { return m_clientCount; }
    // Numbers an event, keeps it for resuming clients and sends it to everyone.
    void publish(StreamEvent event);

private slots:
    void poll();
    void receivePersons(std::vector<PersonInfo> persons, QSize cameraSize);
    void receiveCameraHealth(CameraHealth health);
    void heartbeat();
    void clientLeft(QString address);

private:
    void sendToAll(const QByteArray &bytes);
    void updateTimers();

    EventStreamSettings m_settings;
    QThread m_thread;
    // Created with the first client, lives in m_thread.
    EventClients *m_clients = nullptr;
    int m_clientCount = 0;
    QHash<QString, int> m_clientsByAddress;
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
