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
    QByteArray path;
    HttpQuery query;
};

// Reads the request line of one connection and takes it apart. Headers and body are never read.
class HttpRequest : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpRequest)

public:
    static constexpr int DefaultMaxLineBytes = 8192;

    HttpRequest(QTcpSocket *socket, int maxLineBytes = DefaultMaxLineBytes, QObject *parent = nullptr);

    void start();

    const QByteArray &path() const { return m_line.path; }
    const HttpQuery &query() const { return m_line.query; }

    // The line as cut from the stream (the CR stays on it).
    static HttpRequestLine parseLine(const QByteArray &line);
    // The value of the key's last occurrence, or the default.
    static QByteArray value(const HttpQuery &query, const QByteArray &key, const QByteArray &defaultValue = {});

signals:
    void complete();
    // No line end within the allowed line length.
    void lineTooLong();

private slots:
    void _read();

private:
    QPointer<QTcpSocket> m_socket;
    QByteArray m_buffer;
    HttpRequestLine m_line;
    int m_maxLineBytes = DefaultMaxLineBytes;
    bool m_done = false;
};
