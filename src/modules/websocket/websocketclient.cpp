/*
 * Supplies the abstract server link's constructor and its default path from JSON text, through
 * parseMessage, to the send slot.
 */
#include "modules/websocket/websocketclient.h"

#include <QJsonDocument>

WebSocketClient::WebSocketClient(QObject *parent) : QObject(parent) {}

WebSocketClient::~WebSocketClient() = default;

QJsonObject WebSocketClient::parseMessage(const QByteArray &text) { return QJsonDocument::fromJson(text).object(); }

void WebSocketClient::sendText(const QByteArray &json) { send(parseMessage(json)); }
