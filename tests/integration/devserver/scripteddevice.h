#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QUrl>
#include <QWebSocket>

#include <functional>

// A device played by the test: a WebSocket client that sends protocol messages by hand and
// collects what the server says. Server heartbeats are answered automatically unless turned off.
class ScriptedDevice : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(ScriptedDevice)

public:
    explicit ScriptedDevice(QObject *parent = nullptr);
    ~ScriptedDevice() override;

    bool connectTo(const QUrl &url, int timeoutMs = 5000);
    bool isConnected() const;
    bool waitForDisconnected(int timeoutMs = 5000);
    void close();

    void send(const QJsonObject &message);
    void sendText(const QString &text);
    // Sends a device request with the next id and returns that id.
    qint64 request(const QString &command, const QJsonObject &fields = QJsonObject());
    void confirm(qint64 id, const QString &command);

    // Takes the first message (already received or arriving within the time) that matches.
    QJsonObject waitFor(const std::function<bool(const QJsonObject &)> &match, int timeoutMs = 5000);
    QJsonObject waitForId(qint64 id, int timeoutMs = 5000);
    // Server-started requests of one command.
    QJsonObject waitForRequest(const QString &command, int timeoutMs = 5000);
    // True when nothing matching arrives within the time (without taking anything).
    bool staysQuiet(const std::function<bool(const QJsonObject &)> &match, int timeoutMs);

    void setAnswerHeartbeats(bool on) { m_answerHeartbeats = on; }
    int heartbeatsAnswered() const { return m_heartbeatsAnswered; }
    QList<QJsonObject> unclaimed() const { return m_inbox; }

    // Registration with an approved PIN: request, wait for the answer, Confirm. Returns the answer.
    QJsonObject registerWith(const QString &pin);
    // Login with a key; Confirm when accepted. Returns the Response or Error.
    QJsonObject login(const QString &key);

private:
    void onText(const QString &text);

    QWebSocket m_socket;
    QList<QJsonObject> m_inbox;
    qint64 m_nextId = 1;
    bool m_answerHeartbeats = true;
    int m_heartbeatsAnswered = 0;
};
