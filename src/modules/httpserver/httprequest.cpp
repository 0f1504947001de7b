/*
 * Reads one connection's request line through RequestLineReader, then drains whatever follows. The
 * first header bytes are kept for header() and the rest are skipped. _read feeds the reader at
 * most room() bytes per turn. Once the line is complete or too long, each later readyRead goes to
 * drain(), which signals when the headers end and when the peer sent more after them.
 */
#include "modules/httpserver/httprequest.h"

#include <QTcpSocket>
#include <QTimer>
#include <QUrl>

RequestLineReader::State RequestLineReader::feed(const QByteArray &bytes)
{
    if (m_state != State::NeedMore)
        return m_state;
    // Searching from one byte before the old end finds a CR LF split across two feeds, such as a
    // buffer ending in CR and new bytes starting with LF.
    const int searchFrom = qMax(0, int(m_buffer.size()) - 1);
    m_buffer.append(bytes);
    const int end = m_buffer.indexOf("\r\n", searchFrom);
    // With a limit of 8, a CR LF at index 9 or later is too long; with none found yet, up to 9
    // bytes (8 of line plus a CR) may still wait for the LF.
    if (end > m_maxLineBytes || (end < 0 && m_buffer.size() > m_maxLineBytes + 1)) {
        m_buffer.clear();
        m_state = State::TooLong;
    } else if (end >= 0) {
        // The CR stays on the line; the LF goes, and whatever follows is kept apart.
        m_rest = m_buffer.mid(end + 2);
        m_buffer.truncate(end + 1);
        m_state = State::Complete;
    }
    return m_state;
}

HttpRequest::HttpRequest(QTcpSocket *socket, int maxLineBytes, QObject *parent)
    : QObject(parent), m_socket(socket), m_reader(maxLineBytes)
{}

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
    if (m_reader.state() != RequestLineReader::State::NeedMore) {
        drain();
        return;
    }
    // Sized by what is there: read(room) would allocate the whole room for every request.
    const int take = static_cast<int>(qMin<qint64>(m_reader.room(), m_socket->bytesAvailable()));
    switch (m_reader.feed(m_socket->read(take))) {
    case RequestLineReader::State::NeedMore:
        // The read stopped at room(), so leftover bytes get a queued turn of their own rather than
        // a loop, and the event loop runs in between.
        if (m_socket->bytesAvailable() > 0)
            QTimer::singleShot(0, this, &HttpRequest::_read);
        break;
    case RequestLineReader::State::TooLong:
        drain();
        emit lineTooLong();
        break;
    case RequestLineReader::State::Complete:
        m_line = parseLine(m_reader.line());
        m_headers = m_reader.rest();
        drain();
        emit complete();
        break;
    }
}

void HttpRequest::drain()
{
    // Whatever follows the line is read, so that closing the socket never resets the answer away; the first
    // header bytes are kept for header(), the rest dropped.
    bool more = false;
    const bool endedBefore = m_headersEnded;
    if (!m_headersEnded) {
        if (m_socket->bytesAvailable() > 0 && m_headers.size() < MaxHeaderBytes)
            m_headers += m_socket->read(MaxHeaderBytes - m_headers.size());
        const int end = m_headers.startsWith("\r\n") ? 2 : m_headers.indexOf("\r\n\r\n");
        const int bodyFrom = m_headers.startsWith("\r\n") ? 2 : end + 4;
        // Headers also count as ended once MaxHeaderBytes are kept, so a peer that never sends the
        // blank line cannot hold them open.
        m_headersEnded = end >= 0 || m_headers.size() >= MaxHeaderBytes;
        more = end >= 0 && m_headers.size() > bodyFrom;
    }
    if (m_socket->bytesAvailable() > 0) {
        m_socket->skip(m_socket->bytesAvailable());
        // Skipped bytes count as sent more only once the headers have ended, which includes ending
        // by reaching MaxHeaderBytes.
        more = more || m_headersEnded;
    }
    if (more) {
        m_sentMore = true;
        emit trailing();
    }
    if (m_headersEnded && !endedBefore)
        emit headersRead();
}

QByteArray HttpRequest::header(const QByteArray &name) const
{
    const int end = m_headers.indexOf("\r\n\r\n");
    for (const QByteArray &line : (end < 0 ? m_headers : m_headers.left(end)).split('\n')) {
        const int colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
            return line.mid(colon + 1).trimmed();
    }
    return {};
}

HttpRequestLine HttpRequest::parseLine(const QByteArray &line)
{
    QByteArray target = line;
    HttpRequestLine result;
    const int a = line.indexOf(' ');
    if (a >= 0) {
        result.method = line.left(a);
        const int b = line.indexOf(' ', a + 1);
        // With no second space the rest is the target: "GET /a\r" gives the path "/a\r", its CR
        // included.
        target = b < 0 ? line.mid(a + 1) : line.mid(a + 1, b - a - 1);
    }

    const int question = target.indexOf('?');
    if (question < 0) {
        result.path = target;
        return result;
    }
    result.path = target.left(question);
    const int secondQuestion = target.indexOf('?', question + 1);
    // Only the part up to a second '?' is parsed, so "/p?a=1?b=2" yields just a=1.
    const QByteArray queryString = target.mid(question + 1, secondQuestion < 0 ? -1 : secondQuestion - question - 1);
    for (const QByteArray &item : queryString.split('&')) {
        const int equals = item.indexOf('=');
        const QByteArray key = equals < 0 ? item : item.left(equals);
        const QByteArray rawValue = equals < 0 ? QByteArray() : item.mid(equals + 1);
        // Keys stay percent-encoded while values are decoded, and an item with no '=' gets an
        // empty value.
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
