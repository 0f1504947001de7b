#pragma once

#include <QByteArray>
#include <QHash>

// A bare HTTP/1.1 exchange over a socket, so tests see exactly what went over the wire:
// stalled and cut-off transfers, and paths no URL class would pass through unchanged.
struct RawHttpReply
{
    bool connected = false;
    bool closedByServer = false; // the server ended the connection before the time was up
    int status = 0;
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
};

RawHttpReply rawHttpGet(quint16 port, const QByteArray &target, int timeoutMs);
