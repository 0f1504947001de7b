/*
 * Declares the base for device-started commands and its three concrete commands, which override
 * how the request is built and what the response triggers.
 */
#pragma once

#include "modules/commands/command.h"

// A command the device starts: 1 created -> 2 request sent -> 5 response received.
class ClientRequestOnly : public Command
{
    Q_OBJECT
    Q_DISABLE_COPY(ClientRequestOnly)

public:
    // Kept in Command's int state; any other value makes handleMessage ignore messages.
    enum State { Created = 1, RequestSent = 2, ResponseReceived = 5 };

    ClientRequestOnly(int64_t id, int state, const QString &name, CommandManager *manager);
    ~ClientRequestOnly() override;

public slots:
    void handleMessage(const QJsonObject &msg) override;
    bool isValid(const QJsonObject &msg) const override;
    // Called once, after the Confirm is sent, with the stored Response.
    virtual void applyResponse(const QJsonObject &response) = 0;
    // Subclasses build the request from the body and hand it here to be sent.
    virtual void sendRequest(const QJsonObject &body);
    // Moves to ResponseReceived, then either reports an Error to the manager and finishes, or
    // stores the response and re-enters handleMessage.
    virtual void handleResponse(const QJsonObject &msg);
    virtual void confirm(const QJsonObject &msg);

protected:
    // Holds the Response between handleResponse and confirm; it is empty until one arrives.
    QJsonObject m_response;
};

class Registration : public ClientRequestOnly
{
    Q_OBJECT
    Q_DISABLE_COPY(Registration)

public:
    Registration(int64_t id, int state, CommandManager *manager);
    ~Registration() override;

public slots:
    void applyResponse(const QJsonObject &response) override;
    void sendRequest(const QJsonObject &body) override;
};

class Login : public ClientRequestOnly
{
    Q_OBJECT
    Q_DISABLE_COPY(Login)

public:
    Login(int64_t id, int state, CommandManager *manager);
    ~Login() override;

public slots:
    void applyResponse(const QJsonObject &response) override;
    void sendRequest(const QJsonObject &body) override;
};

class Version : public ClientRequestOnly
{
    Q_OBJECT
    Q_DISABLE_COPY(Version)

public:
    Version(int64_t id, int state, CommandManager *manager);
    ~Version() override;

public slots:
    void applyResponse(const QJsonObject &response) override;
    void sendRequest(const QJsonObject &body) override;
};
