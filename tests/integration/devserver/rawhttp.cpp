#include "rawhttp.h"

#include <QDeadlineTimer>
#include <QTcpSocket>

RawHttpReply rawHttpGet(quint16 port, const QByteArray &target, int timeoutMs)
{
    RawHttpReply reply;
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(5000))
        return reply;
    reply.connected = true;
    socket.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    QByteArray data;
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (socket.state() == QAbstractSocket::UnconnectedState) {
            reply.closedByServer = true;
            break;
        }
        // Waits in slices of at most 50 ms so a close by the server is noticed soon after it
        // happens; the floor of 1 ms keeps an expired (0) or unbounded (-1) remaining time from
        // becoming a zero or endless wait.
        socket.waitForReadyRead(int(qMax<qint64>(1, qMin<qint64>(50, deadline.remainingTime()))));
        data += socket.readAll();
    }
    data += socket.readAll();
    const int headEnd = data.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return reply;
    const QList<QByteArray> lines = data.left(headEnd).split('\n');
    // The status is the second space-separated word of the first line, e.g. "HTTP/1.1 404 Not
    // Found" gives 404; a first line with no second word gives 0.
    reply.status = lines.value(0).split(' ').value(1).toInt();
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines.at(i).indexOf(':');
        if (colon > 0)
            reply.headers.insert(lines.at(i).left(colon).trimmed().toLower(), lines.at(i).mid(colon + 1).trimmed());
    }
    reply.body = data.mid(headEnd + 4);
    return reply;
}
