#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTcpSocket>

#include <functional>

// A client of the local API's event stream: connects, sends its request, and collects what arrives while
// the caller's event loop turns.
class EventStreamClient
{
public:
    struct Event
    {
        qint64 id = -1;
        QString type;
        QJsonObject data;
    };

    // `from`, when given, is the local address the client connects from (any of 127.0.0.0/8 on loopback).
    explicit EventStreamClient(quint16 port, const QByteArray &extraHeaders = {}, const QHostAddress &from = {});

    bool waitFor(const QByteArray &text, int timeoutMs = 5000);
    bool waitClosed(int timeoutMs = 5000);
    // Waits for the first event from `from` on (an index into events()) that `match` accepts; its index, or -1.
    int waitForEvent(const std::function<bool(const Event &)> &match, int from = 0, int timeoutMs = 5000);
    // Every whole event received so far, comments left out.
    QList<Event> events() const;

    QTcpSocket socket;
    QByteArray received;
};
