/*
 * Plays a device over one WebSocket: every text message received is parsed as JSON and is either
 * answered on the spot (server HeartBeat requests, while answering is on) or appended to an inbox.
 * The wait methods look through that inbox in arrival order and spin short local event loops so
 * the socket keeps delivering while a test waits. Outgoing messages are sent compact and flushed,
 * and requests carry ids counting up from 1 per device object. Registration and login each combine
 * a request, a wait for its id and a Confirm when the answer is a Response.
 */
#include "scripteddevice.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTimer>

ScriptedDevice::ScriptedDevice(QObject *parent) : QObject(parent)
{
    connect(&m_socket, &QWebSocket::textMessageReceived, this, &ScriptedDevice::onText);
}

// abort drops the connection without a WebSocket closing handshake, so a device going out of scope
// ends its session abruptly rather than by close().
ScriptedDevice::~ScriptedDevice() { m_socket.abort(); }

bool ScriptedDevice::connectTo(const QUrl &url, int timeoutMs)
{
    QSignalSpy spy(&m_socket, &QWebSocket::connected);
    m_socket.open(url);
    // The spy exists before open(), so the connected signal cannot be missed; the state check
    // still returns true if the socket is connected when the wait ends without the signal.
    return spy.wait(timeoutMs) || isConnected();
}

bool ScriptedDevice::isConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }

bool ScriptedDevice::waitForDisconnected(int timeoutMs)
{
    if (m_socket.state() == QAbstractSocket::UnconnectedState)
        return true;
    QSignalSpy spy(&m_socket, &QWebSocket::disconnected);
    return spy.wait(timeoutMs) || m_socket.state() == QAbstractSocket::UnconnectedState;
}

void ScriptedDevice::close()
{
    m_socket.close();
    waitForDisconnected(2000);
}

void ScriptedDevice::send(const QJsonObject &message)
{
    sendText(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void ScriptedDevice::sendText(const QString &text)
{
    m_socket.sendTextMessage(text);
    // flush writes the frame to the socket now instead of on a later event-loop turn, so a burst
    // of sends goes out before the test starts waiting.
    m_socket.flush();
}

qint64 ScriptedDevice::request(const QString &command, const QJsonObject &fields)
{
    // The inserts below overwrite any id, type or command already present in `fields`.
    const qint64 id = m_nextId++;
    QJsonObject message = fields;
    message.insert(QStringLiteral("id"), id);
    message.insert(QStringLiteral("type"), QStringLiteral("Request"));
    message.insert(QStringLiteral("command"), command);
    send(message);
    return id;
}

void ScriptedDevice::confirm(qint64 id, const QString &command)
{
    send(QJsonObject{{QStringLiteral("id"), id},
                     {QStringLiteral("type"), QStringLiteral("Confirm")},
                     {QStringLiteral("command"), command}});
}

void ScriptedDevice::onText(const QString &text)
{
    // Text that is not a JSON object becomes an empty object, and that empty object still ends up
    // in the inbox.
    const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
    // A server heartbeat is answered with the same id and never queued, so while answering is on
    // no wait or unclaimed() ever sees one.
    if (m_answerHeartbeats && message.value(QStringLiteral("type")).toString() == QLatin1String("Request") &&
        message.value(QStringLiteral("command")).toString() == QLatin1String("HeartBeat")) {
        ++m_heartbeatsAnswered;
        send(QJsonObject{{QStringLiteral("id"), message.value(QStringLiteral("id"))},
                         {QStringLiteral("type"), QStringLiteral("Response")},
                         {QStringLiteral("command"), QStringLiteral("HeartBeat")}});
        return;
    }
    m_inbox.append(message);
}

QJsonObject ScriptedDevice::waitFor(const std::function<bool(const QJsonObject &)> &match, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        // The earliest match wins, and takeAt removes it so a later wait cannot return the same
        // message again.
        for (int i = 0; i < m_inbox.size(); ++i) {
            if (match(m_inbox.at(i)))
                return m_inbox.takeAt(i);
        }
        if (deadline.hasExpired())
            return QJsonObject();
        // A fresh loop each round wakes on the next message, a disconnect or the deadline. onText
        // was connected in the constructor, before these connections, so the new message is
        // already in the inbox when the loop quits.
        QEventLoop loop;
        connect(&m_socket, &QWebSocket::textMessageReceived, &loop, &QEventLoop::quit);
        connect(&m_socket, &QWebSocket::disconnected, &loop, &QEventLoop::quit);
        QTimer::singleShot(qMax<qint64>(1, deadline.remainingTime()), &loop, &QEventLoop::quit);
        loop.exec();
        // Returns at once only when the socket is closed and the time is up; otherwise the outer
        // loop scans again, so messages received just before a disconnect are still found.
        if (m_socket.state() == QAbstractSocket::UnconnectedState && deadline.hasExpired())
            return QJsonObject();
    }
}

QJsonObject ScriptedDevice::waitForId(qint64 id, int timeoutMs)
{
    // Ids are compared as 64-bit integers through QVariant, so a JSON number 7 matches id 7, while
    // a missing id reads as 0 and never matches an id above 0.
    return waitFor([id](const QJsonObject &m) { return m.value(QStringLiteral("id")).toVariant().toLongLong() == id; },
                   timeoutMs);
}

QJsonObject ScriptedDevice::waitForRequest(const QString &command, int timeoutMs)
{
    return waitFor(
        [command](const QJsonObject &m) {
            return m.value(QStringLiteral("type")).toString() == QLatin1String("Request") &&
                   m.value(QStringLiteral("command")).toString() == command;
        },
        timeoutMs);
}

bool ScriptedDevice::staysQuiet(const std::function<bool(const QJsonObject &)> &match, int timeoutMs)
{
    // Unlike waitFor this only looks: it polls at most every 50 ms, leaves matching messages in
    // the inbox, and makes a last scan after the deadline so a message from the final slice still
    // counts.
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        for (const QJsonObject &message : qAsConst(m_inbox)) {
            if (match(message))
                return false;
        }
        QEventLoop loop;
        QTimer::singleShot(qMax<qint64>(1, qMin<qint64>(50, deadline.remainingTime())), &loop, &QEventLoop::quit);
        loop.exec();
    }
    for (const QJsonObject &message : qAsConst(m_inbox)) {
        if (match(message))
            return false;
    }
    return true;
}

QJsonObject ScriptedDevice::registerWith(const QString &pin)
{
    const qint64 id = request(QStringLiteral("Registration"),
                              QJsonObject{{QStringLiteral("PIN"), pin},
                                          {QStringLiteral("ClientInfo"),
                                           QJsonObject{{QStringLiteral("Version"), QStringLiteral("1.4.1")},
                                                       {QStringLiteral("Platform"), QStringLiteral("Windows")}}}});
    const QJsonObject answer = waitForId(id);
    // Confirm only follows a Response, so an Error or an empty answer from a timeout leaves the
    // server's answer unconfirmed.
    if (answer.value(QStringLiteral("type")).toString() == QLatin1String("Response"))
        confirm(id, QStringLiteral("Registration"));
    return answer;
}

QJsonObject ScriptedDevice::login(const QString &key)
{
    const qint64 id = request(QStringLiteral("Login"),
                              QJsonObject{{QStringLiteral("AnalyticsKey"), key},
                                          {QStringLiteral("ClientInfo"),
                                           QJsonObject{{QStringLiteral("Version"), QStringLiteral("1.4.1")},
                                                       {QStringLiteral("Platform"), QStringLiteral("Windows")}}}});
    const QJsonObject answer = waitForId(id);
    // Login follows the same rule: only an accepted login is confirmed.
    if (answer.value(QStringLiteral("type")).toString() == QLatin1String("Response"))
        confirm(id, QStringLiteral("Login"));
    return answer;
}
