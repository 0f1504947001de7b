#include "modules/httpserver/httpresponse.h"

#include <QTcpSocket>

namespace {
// The number in front of a status text such as "200 OK".
int statusCode(const QString &statusText)
{
    int code = 0;
    for (int i = 0; i < 3 && i < statusText.size(); ++i)
        code = code * 10 + statusText.at(i).digitValue();
    return code;
}
} // namespace

HttpResponse::HttpResponse(QTcpSocket *socket, QObject *parent) : QObject(parent), m_socket(socket) {}

QByteArray HttpResponse::frame(const QString &statusText, const QString &contentType, const QByteArray &body,
                               const QByteArray &headers)
{
    const QString head = QStringLiteral("HTTP/1.1 ") + statusText + QStringLiteral("\r\nContent-Type: ") + contentType +
                         QStringLiteral("\r\n");
    return head.toLocal8Bit() + headers + "Connection: close\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\n\r\n" + body;
}

void HttpResponse::send(const QString &statusText, const QString &contentType, const QByteArray &body)
{
    if (m_socket && m_socket->isOpen()) {
        m_socket->write(frame(statusText, contentType, body, headers()));
        // Straight to the kernel rather than on the next turn of the event loop.
        m_socket->flush();
        Metrics::countHttpAnswer(m_route, statusCode(statusText));
    }
    emit complete();
}
