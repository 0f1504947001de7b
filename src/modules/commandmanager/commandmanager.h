#pragma once

#include "modules/commands/command.h"
#include "modules/commands/errorcode.h"

#include <QJsonObject>
#include <QObject>
#include <QSharedPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <map>

class WebSocketClient;

// Waits of the command manager; tests pass shorter ones.
struct CommandTimeouts
{
    static constexpr int ServerCommandMs = 60000;
    static constexpr int ClientAnswerMs = 60000;

    int serverCommandMs = ServerCommandMs;
    int clientAnswerMs = ClientAnswerMs;
};

// One answer to a server request, as it is about to go out: `bytes` is what goes on the wire (0 when the link
// is down and nothing goes), `refused` that the answer is an error, `reason` its text.
struct ServerAnswer
{
    QString command;
    qint64 id = 0;
    qint64 bytes = 0;
    bool refused = false;
    bool sent = false;
    QString reason;
};

// Protocol engine between the transport and the client controller: numbers and starts the device's
// commands, builds commands for the server's requests, routes messages and keeps the open ones.
class CommandManager : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CommandManager)

public:
    using CommandTable = std::map<int64_t, QSharedPointer<Command>>;

    CommandManager(QSharedPointer<WebSocketClient> transport, QObject *parent = nullptr,
                   CommandTimeouts timeouts = CommandTimeouts());
    ~CommandManager() override;

    QSharedPointer<WebSocketClient> transport() const { return m_transport; }
    bool finishCommand(int64_t id, CommandTable &commands);
    // Asked before each answer to a server request goes out; an answer it does not admit goes out as a refusal
    // instead (asked again). Without a gate every answer goes.
    using AnswerGate = std::function<bool(const ServerAnswer &answer)>;
    void setAnswerGate(AnswerGate gate) { m_answerGate = std::move(gate); }
    bool admitAnswer(const ServerAnswer &answer) const { return !m_answerGate || m_answerGate(answer); }

signals:
    void successfulRegistered(int analyticsId, QString analyticsKey, QString deviceName);
    void successfulAuthorized(int analyticsId, int frozen, QString deviceName);
    void deviceDoesNotExists();
    void deviceHasBeenRemoved();
    void deviceHasBeenUnlinked();
    void deviceDoesNotPaid();
    void deviceNotAuthorized(QString command);
    void commonError(QString error, ErrorCode::Code code);
    void versionResponse(QString version, QString URL);
    void freezeRequest();
    void unfreezeRequest();
    void restartRequest();
    void settingsRequest();
    void imageRequest();
    void logcatRequest();
    void configRequest(QJsonObject params);

    // Answers from the client controller to the open server requests.
    void restartResponse();
    void imageResponse(QString image);
    void logcatResponse(QString log);
    void settingsResponse(QJsonObject settings);
    void configResponse(QJsonObject msg = QJsonObject());
    void responseError(QString text);

public slots:
    void heartBeat();
    void registration(const QString &PIN);
    void login(const QString &key, const QString &PIN);
    void version();
    bool cancelServerCommand(int64_t id);
    bool finishServerCommand(int64_t id);
    bool finishClientCommand(int64_t id);
    // Drops every open command without answering it; used when the connection goes down.
    void clearCommands();
    void error(const QJsonObject &msg);
    void processMessage(const QJsonObject &msg);

private:
    void startClientCommand(const QString &name, const QJsonObject &body);
    void armTimeout(int intervalMs, std::function<void()> onTimeout);
    void clientAnswerTimeout(const QSharedPointer<Command> &command, const QJsonObject &body);
    QSharedPointer<Command> createClientCommand(const QString &name, int64_t id);
    QSharedPointer<Command> createServerCommand(const QString &name, int64_t id);
    QJsonObject clientInfo() const;

    CommandTable m_serverCommands;
    CommandTable m_clientCommands;
    QSharedPointer<WebSocketClient> m_transport;
    int64_t m_nextId = 1;
    CommandTimeouts m_timeouts;
    AnswerGate m_answerGate;
};
