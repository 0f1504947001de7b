#pragma once

#include "modules/httpserver/httprequest.h"
#include "modules/httpserver/httpresponse.h"

#include <QBasicTimer>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>

class QTcpSocket;

// One accepted connection: reads one request line, routes it, sends one answer and closes.
class HTTPSession : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(HTTPSession)

public:
    HTTPSession(QTcpSocket *socket, int idleTimeoutMs, int maxLineBytes, QObject *parent = nullptr);
    ~HTTPSession() override;

public slots:
    void readRequest();
    void writeResponse();
    void close();

protected:
    void timerEvent(QTimerEvent *event) override;

private slots:
    void refuseLongLine();

private:
    QPointer<QTcpSocket> m_socket;
    QSharedPointer<HttpRequest> m_request;
    QSharedPointer<HttpResponse> m_response;
    QBasicTimer m_idleTimer;
    int m_idleTimeoutMs = 0;
};
