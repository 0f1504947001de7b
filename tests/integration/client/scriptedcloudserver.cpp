#include "scriptedcloudserver.h"

#include <QJsonDocument>
#include <QWebSocket>

ScriptedCloudServer::ScriptedCloudServer(int errorCode, QObject *parent)
    : QObject(parent), m_errorCode(errorCode), m_server(QStringLiteral("scripted"), QWebSocketServer::NonSecureMode)
{
    connect(&m_server, &QWebSocketServer::newConnection, this, &ScriptedCloudServer::accept);
}

bool ScriptedCloudServer::listen() { return m_server.listen(QHostAddress::LocalHost, 0); }

void ScriptedCloudServer::accept()
{
    while (QWebSocket *socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QWebSocket::textMessageReceived, socket, [this, socket](const QString &text) {
            const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
            const QString command = message.value(QStringLiteral("command")).toString();
            if (message.value(QStringLiteral("type")).toString() != QLatin1String("Request"))
                return;
            QJsonObject answer{{QStringLiteral("id"), message.value(QStringLiteral("id"))},
                               {QStringLiteral("command"), command}};
            if (command == QLatin1String("Login") || command == QLatin1String("Registration")) {
                ++m_refusals;
                answer.insert(QStringLiteral("type"), QStringLiteral("Error"));
                answer.insert(QStringLiteral("Code"), m_errorCode);
                answer.insert(QStringLiteral("Error"), QStringLiteral("Internal server error"));
            } else {
                answer.insert(QStringLiteral("type"), QStringLiteral("Response"));
            }
            socket->sendTextMessage(QString::fromUtf8(QJsonDocument(answer).toJson(QJsonDocument::Compact)));
        });
    }
}
