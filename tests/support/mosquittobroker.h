#pragma once

#include "tiedprocess.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// The real mosquitto broker on a free loopback port with its files in a folder of its own: plain, or TLS with
// an authority and a server certificate made at run time (never kept), with or without a password file. It
// keeps its sessions on disk, so a persistent subscriber gets what was published while the broker was stopped.
class MosquittoBroker
{
public:
    struct Options
    {
        bool tls = false;
        // Empty: anonymous clients are let in.
        QString user;
        QString password;
    };

    explicit MosquittoBroker(const QString &folder);
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker &) = delete;
    MosquittoBroker &operator=(const MosquittoBroker &) = delete;

    // False (with the reason in error()) when the files could not be made or the broker did not listen.
    bool start(const Options &options);
    bool start() { return start(Options()); }
    // Ends the broker in order (it saves its sessions), as a service stop does.
    void stop();
    // Starts it again on the same port with the same files.
    bool restart();

    quint16 port() const { return m_port; }
    // mqtt://127.0.0.1:port or mqtts://127.0.0.1:port
    QString url() const;
    QString caFile() const;
    QString error() const { return m_error; }
    // What the broker logged so far.
    QByteArray log();
    // The arguments mosquitto_sub and mosquitto_pub need to reach this broker (host, port, TLS, login).
    QStringList clientArguments() const;

private:
    bool run(const QString &program, const QStringList &arguments);
    bool launch();

    QString m_folder;
    Options m_options;
    quint16 m_port = 0;
    QString m_error;
    QByteArray m_log;
    std::unique_ptr<TiedProcess> m_process;
};

// mosquitto_sub on a broker, with every message it receives: when (the wall clock), whether retained, the
// topic and the payload.
class MqttSubscriber
{
public:
    struct Message
    {
        double receivedS = 0;
        bool retained = false;
        QString topic;
        QByteArray payload;
    };

    explicit MqttSubscriber(const MosquittoBroker &broker);
    ~MqttSubscriber();
    MqttSubscriber(const MqttSubscriber &) = delete;
    MqttSubscriber &operator=(const MqttSubscriber &) = delete;

    // A persistent session with this id keeps the subscription, and what comes meanwhile, across a restart of
    // the broker.
    void setSessionId(const QString &id) { m_sessionId = id; }
    // Subscribes at QoS 1 and waits until the broker has the subscription.
    bool start(const QStringList &topics);
    void stop();

    QList<Message> messages();
    QList<Message> messages(const QString &topic);
    // Turns the event loop until `done` holds for the messages so far; false after the time-out.
    bool waitFor(const std::function<bool(const QList<Message> &)> &done, int timeoutMs);
    bool waitForCount(const QString &topic, int count, int timeoutMs);
    // Every line mosquitto_sub wrote, for failure messages.
    QString describe();

private:
    void read();

    const MosquittoBroker &m_broker;
    QString m_sessionId;
    std::unique_ptr<TiedProcess> m_process;
    QByteArray m_pending;
    QList<Message> m_messages;
};

// Publishes one message with mosquitto_pub; false when it could not.
bool mqttPublish(const MosquittoBroker &broker, const QString &topic, const QByteArray &payload, bool retain = false);
