#pragma once

#include "modules/commands/command.h"

// A command the server starts: 0 request received -> 3 waiting for the device -> 4 answer sent.
class ServerRequestOnly : public Command
{
    Q_OBJECT
    Q_DISABLE_COPY(ServerRequestOnly)

public:
    enum State { RequestReceived = 0, Waiting = 3, AnswerSent = 4 };
    // The refusal that goes instead of an answer the manager's gate did not admit.
    static const QString NotAdmittedText;

    ServerRequestOnly(int64_t id, int state, const QString &name, CommandManager *manager);
    ~ServerRequestOnly() override;

public slots:
    void handleMessage(const QJsonObject &msg) override;
    bool isValid(const QJsonObject &msg) const override;
    virtual void sendError(const QString &text);
    virtual void execute(const QJsonObject &params) = 0;
    virtual void handleRequest(const QJsonObject &msg);
    virtual void sendResponse(const QJsonObject &result);
    virtual void handleConfirm(const QJsonObject &msg);

protected:
    // Hooks the command to the manager's answer signal before the request is passed on.
    virtual void connectAnswer() {}

private:
    // Sends the one answer of the exchange once the manager's gate has admitted what would leave the device.
    void deliver(QJsonObject msg, bool refused, QString reason);
};

class Freeze : public ServerRequestOnly
{
    Q_OBJECT
    Q_DISABLE_COPY(Freeze)

public:
    Freeze(int64_t id, int state, CommandManager *manager);
    ~Freeze() override;

public slots:
    void execute(const QJsonObject &params) override;
    void handleRequest(const QJsonObject &msg) override;
};

class Unfreeze : public ServerRequestOnly
{
    Q_OBJECT
    Q_DISABLE_COPY(Unfreeze)

public:
    Unfreeze(int64_t id, int state, CommandManager *manager);
    ~Unfreeze() override;

public slots:
    void execute(const QJsonObject &params) override;
    void handleRequest(const QJsonObject &msg) override;
};

class Restart : public ServerRequestOnly
{
    Q_OBJECT
    Q_DISABLE_COPY(Restart)

public:
    Restart(int64_t id, int state, CommandManager *manager);
    ~Restart() override;

public slots:
    void execute(const QJsonObject &params) override;
    void restartResponse();

protected:
    void connectAnswer() override;
};

class Image : public ServerRequestOnly
{
    Q_OBJECT
    Q_DISABLE_COPY(Image)

public:
    Image(int64_t id, int state, CommandManager *manager);
    ~Image() override;

public slots:
    void execute(const QJsonObject &params) override;
    void imageResponse(const QString &image);

protected:
    void connectAnswer() override;
};

class Logcat : public ServerRequestOnly
{
    Q_OBJECT
    Q_DISABLE_COPY(Logcat)

public:
    Logcat(int64_t id, int state, CommandManager *manager);
    ~Logcat() override;

public slots:
    void execute(const QJsonObject &params) override;
    void logcatResponse(const QString &log);

protected:
    void connectAnswer() override;
};

class Settings : public ServerRequestOnly
{
    Q_OBJECT
    Q_DISABLE_COPY(Settings)

public:
    Settings(int64_t id, int state, CommandManager *manager);
    ~Settings() override;

public slots:
    void execute(const QJsonObject &params) override;
    void settingsResponse(const QJsonObject &settings);

protected:
    void connectAnswer() override;
};

class ConfigServerRequest : public ServerRequestOnly
{
    Q_OBJECT
    Q_DISABLE_COPY(ConfigServerRequest)

public:
    ConfigServerRequest(int64_t id, int state, CommandManager *manager);
    ~ConfigServerRequest() override;

public slots:
    bool isValid(const QJsonObject &msg) const override;
    // Passes on only the four camera fields of the request.
    void execute(const QJsonObject &request) override;
    // The answer carries no fields, whatever the controller passes.
    void sendResponse(const QJsonObject &result) override;

protected:
    void connectAnswer() override;
};
