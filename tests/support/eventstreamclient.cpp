/*
 * Speaks raw HTTP over a TCP socket to the local API's event stream. The constructor sends the
 * request. Each wait method appends whatever the socket holds to `received` while QTest::qWaitFor
 * turns the event loop. events() reparses all of `received` on every call, so an event keeps its
 * index as more data arrives, and waitForEvent can resume from a known index.
 */
#include "eventstreamclient.h"

#include <QJsonDocument>
#include <QTest>

EventStreamClient::EventStreamClient(quint16 port, const QByteArray &extraHeaders, const QHostAddress &from)
{
    // Binding before connecting fixes the source address. A null address leaves the choice to the
    // system.
    if (!from.isNull())
        socket.bind(from);
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    socket.waitForConnected(2000);
    // Each extra header must end in CRLF, because only the empty line that ends the request is
    // added after them, for example "Last-Event-ID: 5\r\n".
    socket.write("GET /events HTTP/1.1\r\nHost: x\r\n" + extraHeaders + "\r\n");
    socket.flush();
}

bool EventStreamClient::waitFor(const QByteArray &text, int timeoutMs)
{
    return QTest::qWaitFor(
        [&] {
            received += socket.readAll();
            return received.contains(text);
        },
        timeoutMs);
}

bool EventStreamClient::waitClosed(int timeoutMs)
{
    return QTest::qWaitFor(
        [&] {
            received += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        timeoutMs);
}

int EventStreamClient::waitForEvent(const std::function<bool(const Event &)> &match, int from, int timeoutMs)
{
    int found = -1;
    // Not found in time leaves `found` at -1.
    static_cast<void>(QTest::qWaitFor(
        [&] {
            received += socket.readAll();
            const QList<Event> all = events();
            // The scan restarts at `from` on every poll, because events() is rebuilt each time,
            // and it stops at the first match.
            for (int i = from; i < all.size() && found < 0; ++i) {
                if (match(all.at(i)))
                    found = i;
            }
            return found >= 0;
        },
        timeoutMs));
    return found;
}

QList<EventStreamClient::Event> EventStreamClient::events() const
{
    QList<Event> events;
    // Everything up to the first empty line is the HTTP response header. Until that arrives, there
    // are no events.
    const int body = received.indexOf("\r\n\r\n");
    if (body < 0)
        return events;
    const QList<QByteArray> blocks = received.mid(body + 4).split('\n');
    Event event;
    bool any = false;
    // Lines up to an empty one make an event; the text after the last empty line is not complete yet.
    for (const QByteArray &line : blocks) {
        // Only id, event and data lines set `any`, so a block holding only comment lines yields no
        // event. For example, "id: 3\nevent: x\n\n" yields one event with id 3 and type x.
        if (line.isEmpty()) {
            if (any)
                events.append(event);
            event = Event();
            any = false;
        } else if (line.startsWith("id: ")) {
            event.id = line.mid(4).toLongLong();
            any = true;
        } else if (line.startsWith("event: ")) {
            event.type = QString::fromUtf8(line.mid(7));
            any = true;
        } else if (line.startsWith("data: ")) {
            // Data that is not a JSON object gives an empty object.
            event.data = QJsonDocument::fromJson(line.mid(6)).object();
            any = true;
        }
    }
    return events;
}
