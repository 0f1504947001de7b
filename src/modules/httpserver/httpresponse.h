#pragma once

#include "modules/metrics/metrics.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QString>

class HttpRequest;
class QTcpSocket;

namespace HttpStatus {
inline const QString ok = QStringLiteral("200 OK");
inline const QString badRequest = QStringLiteral("400 Bad Request");
inline const QString forbidden = QStringLiteral("403 Forbidden");
inline const QString methodNotAllowed = QStringLiteral("405 Method Not Allowed");
inline const QString notFound = QStringLiteral("404 Not Found");
inline const QString serverError = QStringLiteral("500 Server Error");
inline const QString unavailable = QStringLiteral("503 Service Unavailable");
// Refusal of a request line longer than the server accepts.
inline const QString uriTooLong = QStringLiteral("414 URI Too Long");
} // namespace HttpStatus

namespace HttpContentType {
inline const QString xml = QStringLiteral("application/xml");
inline const QString json = QStringLiteral("application/json");
inline const QString text = QStringLiteral("text/plain");
inline const QString html = QStringLiteral("text/html; charset=utf-8");
} // namespace HttpContentType

// One answer to one request; the connection is closed once it has been sent.
class HttpResponse : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpResponse)

public:
    explicit HttpResponse(QTcpSocket *socket, QObject *parent = nullptr);

    static inline const QByteArray AnyOriginHeaders = "Access-Control-Allow-Origin: *\r\n";

    // The whole answer as it goes on the wire; `headers` are whole lines, each ending in CR LF.
    static QByteArray frame(const QString &statusText, const QString &contentType, const QByteArray &body,
                            const QByteArray &headers = AnyOriginHeaders);
    // Which pages may read the answer (HttpAccess::corsHeaders).
    void setCorsHeaders(const QByteArray &headers) { m_corsHeaders = headers; }
    // What goes out besides the content: the CORS headers and the handler's own.
    QByteArray headers() const { return m_corsHeaders + m_ownHeaders; }
    // The route the answer is counted under.
    void setRoute(Metrics::HttpRoute route) { m_route = route; }

    // Before process(): handlers that need the request (a header, or the connection itself) take it here.
    virtual void takeRequest(const QSharedPointer<HttpRequest> &) {}

public slots:
    virtual void process() = 0;
    virtual void send(const QString &statusText, const QString &contentType, const QByteArray &body);

signals:
    void complete();
    // Emitted by a handler that keeps the connection beyond its session: the session lets go of the socket and
    // the request at once, before the handler hands them on.
    void connectionTaken();

protected:
    QPointer<QTcpSocket> m_socket;
    QByteArray m_ownHeaders;

private:
    Metrics::HttpRoute m_route = Metrics::HttpRoute::Other;
    QByteArray m_corsHeaders = AnyOriginHeaders;
};
