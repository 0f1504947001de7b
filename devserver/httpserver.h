#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrlQuery>

class QSslConfiguration;
class QTcpServer;
class QTcpSocket;

struct HttpRequest
{
    QByteArray method;
    QString path; // percent-decoded
    QUrlQuery query;
    QHash<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;

    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
};

// Parses a request head (request line and header lines, without the blank line after them).
// Returns 0 when the request is usable, otherwise the status to answer with and the reason.
int parseRequestHead(const QByteArray &head, HttpRequest *request, qint64 *contentLength, QString *error);

// Test knobs for file transfers: slow, stalled or cut-off downloads.
struct TransferKnobs
{
    qint64 rateBytesPerSecond = 0; // 0: as fast as the socket takes it
    qint64 stallAfterBytes = -1;   // stop sending (and keep the connection open) after this many body bytes
    qint64 abortAfterBytes = -1;   // drop the connection after this many body bytes
    bool silent = false;           // accept the request and never answer
};

// One HTTP/1.1 exchange; the connection is closed after the response.
class HttpConnection : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpConnection)

public:
    HttpConnection(QTcpSocket *socket, QObject *parent);
    ~HttpConnection() override;

    void respond(int status, const QByteArray &contentType, const QByteArray &body,
                 const QList<QPair<QByteArray, QByteArray>> &extraHeaders = {});
    void respondJson(int status, const QJsonValue &value);
    void respondError(int status, const QString &message);
    // Sends a file with Content-Length, shaped by the knobs; HEAD sends the headers only.
    void streamFile(const QString &path, const QByteArray &contentType, const TransferKnobs &knobs, bool headOnly);

signals:
    void requestReceived(HttpConnection *connection, const HttpRequest &request);

private:
    void onReadyRead();
    void pump();
    void finish();

    QPointer<QTcpSocket> m_socket;
    QByteArray m_buffer;
    HttpRequest m_request;
    bool m_headParsed = false;
    bool m_dispatched = false;
    qint64 m_contentLength = 0;
    QTimer m_idleTimer;

    QFile m_file;
    TransferKnobs m_knobs;
    qint64 m_sent = 0;
    QElapsedTimer m_transferClock;
    QTimer m_pumpTimer;
    bool m_stallLogged = false;
};

class HttpServer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpServer)

public:
    explicit HttpServer(QObject *parent = nullptr);
    // The same server over TLS, with this certificate and key.
    HttpServer(const QSslConfiguration &tls, QObject *parent);
    ~HttpServer() override;

    bool listen(const QHostAddress &address, quint16 port, QString *error);
    quint16 port() const;

signals:
    void requestReceived(HttpConnection *connection, const HttpRequest &request);

private:
    void acceptConnections();

    QTcpServer *m_server = nullptr;
};
