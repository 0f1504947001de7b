#pragma once

#include <QJsonObject>
#include <QObject>
#include <QWebSocketServer>

// A cloud server that refuses every registration and login with one error code, for the verdicts the
// development server never gives.
class ScriptedCloudServer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(ScriptedCloudServer)

public:
    explicit ScriptedCloudServer(int errorCode, QObject *parent = nullptr);

    bool listen();
    quint16 port() const { return m_server.serverPort(); }
    int refusals() const { return m_refusals; }

private:
    void accept();

    int m_errorCode = 0;
    int m_refusals = 0;
    QWebSocketServer m_server;
};
