#pragma once

#include <QByteArray>
#include <QMultiMap>
#include <QObject>
#include <QPointer>

class QTcpSocket;

// Query parameters by raw key; several values per key are kept, the last one in the query wins on lookup.
using HttpQuery = QMultiMap<QByteArray, QByteArray>;

// The request line taken apart.
struct HttpRequestLine
{
    QByteArray method;
    QByteArray path;
    HttpQuery query;
};

// Collects bytes up to the first CR LF, refusing lines longer than the limit. Kept free of sockets so that
// the splitting of a stream can be fuzzed on its own.
class RequestLineReader
{
public:
    enum class State { NeedMore, Complete, TooLong };

    explicit RequestLineReader(int maxLineBytes) : m_maxLineBytes(maxLineBytes) {}

    // How many more bytes the reader takes; it never holds more than one line and its CR LF.
    int room() const { return m_state == State::NeedMore ? m_maxLineBytes + 2 - int(m_buffer.size()) : 0; }
    State feed(const QByteArray &bytes);
    State state() const { return m_state; }
    // The line with its CR, once complete.
    const QByteArray &line() const { return m_buffer; }
    // What came after the line's CR LF in the same bytes: the start of the headers.
    const QByteArray &rest() const { return m_rest; }

private:
    QByteArray m_buffer;
    QByteArray m_rest;
    int m_maxLineBytes = 0;
    State m_state = State::NeedMore;
};

// Reads the request line of one connection and takes it apart. Of the headers only what a handler asks for is
// looked at, from the first few kilobytes; a body is never read.
class HttpRequest : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpRequest)

public:
    static constexpr int DefaultMaxLineBytes = 8192;
    // Header bytes kept for handlers that ask for a header; more are read and dropped.
    static constexpr int MaxHeaderBytes = 8192;

    HttpRequest(QTcpSocket *socket, int maxLineBytes = DefaultMaxLineBytes, QObject *parent = nullptr);

    void start();

    const QByteArray &method() const { return m_line.method; }
    const QByteArray &path() const { return m_line.path; }
    const HttpQuery &query() const { return m_line.query; }
    // The value of a header (name in any case), trimmed; empty when it is not among the kept header bytes.
    QByteArray header(const QByteArray &name) const;
    // The peer has sent more than its request line and headers (a body, or junk).
    bool sentMore() const { return m_sentMore; }
    // The empty line after the headers has come (or as many header bytes as are kept).
    bool headersEnded() const { return m_headersEnded; }

    // The line as cut from the stream (the CR stays on it).
    static HttpRequestLine parseLine(const QByteArray &line);
    // The value of the key's last occurrence, or the default.
    static QByteArray value(const HttpQuery &query, const QByteArray &key, const QByteArray &defaultValue = {});

signals:
    void complete();
    // No line end within the allowed line length.
    void lineTooLong();
    // The peer sent more after its headers ended.
    void trailing();
    // headersEnded() has become true.
    void headersRead();

private slots:
    void _read();

private:
    void drain();

    QPointer<QTcpSocket> m_socket;
    RequestLineReader m_reader;
    HttpRequestLine m_line;
    QByteArray m_headers;
    bool m_headersEnded = false;
    bool m_sentMore = false;
};
