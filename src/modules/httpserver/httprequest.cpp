#include "modules/httpserver/httprequest.h"

#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

HttpRequest::HttpRequest(QTcpSocket *socket, int maxLineBytes, QObject *parent)
    : QObject(parent), m_socket(socket), m_maxLineBytes(maxLineBytes)
{
}

void HttpRequest::start()
{
    connect(m_socket, &QTcpSocket::readyRead, this, &HttpRequest::_read);
    if (m_socket->bytesAvailable() > 0)
        _read();
}

void HttpRequest::_read()
{
    if (!m_socket)
        return;
    if (m_done) {
        // Whatever follows the line is drained, so that closing the socket never resets the answer away.
        m_socket->readAll();
        return;
    }
    const int searchFrom = qMax(0, m_buffer.size() - 1);
    // Never hold more than one line's worth (plus its CR LF): a peer that sends no line end is refused.
    m_buffer.append(m_socket->read(m_maxLineBytes + 2 - m_buffer.size()));
    const int end = m_buffer.indexOf("\r\n", searchFrom);
    if (end < 0 || end > m_maxLineBytes) {
        if (m_buffer.size() > m_maxLineBytes + 1 || end > m_maxLineBytes) {
            m_done = true;
            m_buffer.clear();
            m_socket->readAll();
            emit lineTooLong();
            return;
        }
        if (m_socket->bytesAvailable() > 0)
            QTimer::singleShot(0, this, &HttpRequest::_read);
        return;
    }
    m_done = true;
    m_buffer.truncate(end + 1);
    m_line = parseLine(m_buffer);
    m_buffer.clear();
    m_socket->readAll();
    emit complete();
}

HttpRequestLine HttpRequest::parseLine(const QByteArray &line)
{
    QByteArray target = line;
    const int a = line.indexOf(' ');
    if (a >= 0) {
        const int b = line.indexOf(' ', a + 1);
        target = b < 0 ? line.mid(a + 1) : line.mid(a + 1, b - a - 1);
    }

    HttpRequestLine result;
    const int question = target.indexOf('?');
    if (question < 0) {
        result.path = target;
        return result;
    }
    result.path = target.left(question);
    const int secondQuestion = target.indexOf('?', question + 1);
    const QByteArray queryString =
        target.mid(question + 1, secondQuestion < 0 ? -1 : secondQuestion - question - 1);
    for (const QByteArray &item : queryString.split('&')) {
        const int equals = item.indexOf('=');
        const QByteArray key = equals < 0 ? item : item.left(equals);
        const QByteArray rawValue = equals < 0 ? QByteArray() : item.mid(equals + 1);
        result.query.insert(key, QUrl::fromPercentEncoding(rawValue).toLocal8Bit());
    }
    return result;
}

QByteArray HttpRequest::value(const HttpQuery &query, const QByteArray &key, const QByteArray &defaultValue)
{
    // A multi-map hands out the most recently inserted value first.
    const auto found = query.constFind(key);
    return found == query.constEnd() ? defaultValue : found.value();
}
