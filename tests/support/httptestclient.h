#pragma once

#include "modules/httpserver/httpserver.h"

#include <QByteArray>
#include <QHostAddress>
#include <QMap>
#include <QThread>

// One HTTP answer as it came off the wire.
struct HttpReply
{
    QByteArray raw;
    QByteArray statusLine;
    QMap<QByteArray, QByteArray> headers;
    QByteArray body;
    bool closedByServer = false;

    int status() const { return statusLine.mid(9, 3).toInt(); }
    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
};

namespace HttpTestClient {
// Sends the bytes as they are and collects everything until the server closes the connection, turning the
// caller's event loop meanwhile (so that objects of the test thread can answer).
HttpReply exchange(quint16 port, const QByteArray &request, int timeoutMs = 5000);
HttpReply get(quint16 port, const QByteArray &target, int timeoutMs = 5000);
HttpReply parse(const QByteArray &raw);
// The number of persons /getPersons?format=json reports, or -1 when it does not answer 200.
int personsOnApi(quint16 port);
} // namespace HttpTestClient

// The HTTP server in a thread of its own, as the client runs it.
class HttpServerInThread
{
public:
    explicit HttpServerInThread(quint16 port = 0, const HttpServerSettings &settings = {});
    ~HttpServerInThread();
    HttpServerInThread(const HttpServerInThread &) = delete;
    HttpServerInThread &operator=(const HttpServerInThread &) = delete;

    quint16 port() const { return m_port; }
    HTTPServer *server() const { return m_server; }
    // Thread-safe: asks the server thread.
    bool isListening() const;
    QHostAddress address() const;
    void setAccess(const HttpAccess &access);
    int sessionCount() const;

private:
    QThread m_thread;
    HTTPServer *m_server = nullptr;
    quint16 m_port = 0;
};
