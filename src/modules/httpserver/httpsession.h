#pragma once

#include "modules/httpserver/httprequest.h"
#include "modules/httpserver/httpresponse.h"

#include <QObject>
#include <QPointer>
#include <QSharedPointer>

#include <memory>

class QTcpSocket;

// One accepted connection: reads one request line, routes it, sends one answer and closes.
class HTTPSession : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(HTTPSession)

public:
    HTTPSession(QTcpSocket *socket, int maxLineBytes, std::shared_ptr<char> liveToken, QObject *parent = nullptr);
    ~HTTPSession() override;

    // Drops a peer that has not finished its request line by now.
    void closeIfNoRequest();

public slots:
    void readRequest();
    void writeResponse();
    void close();

private slots:
    void refuseLongLine();

private:
    QPointer<QTcpSocket> m_socket;
    QSharedPointer<HttpRequest> m_request;
    QSharedPointer<HttpResponse> m_response;
    bool m_requestRead = false;
    std::shared_ptr<char> m_liveToken;
};
