#pragma once

#include "modules/httpserver/httpaccess.h"

#include "modules/httpserver/httprequest.h"
#include "modules/httpserver/httpresponse.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>

#include <memory>

class HTTPSession;
class QTcpSocket;

// What the server knows of its connections: how many are open and which still owe their request line.
// Shared by the server and its sessions, so that either may go first.
class SessionRegistry
{
public:
    int openCount() const { return m_open; }
    void opened(HTTPSession *session, qint64 deadlineMs);
    void lineRead(HTTPSession *session) { m_waiting.remove(session); }
    void closed(HTTPSession *session);
    // Takes the sessions whose deadline has passed out of the waiting set.
    QList<HTTPSession *> takeExpired(qint64 nowMs);
    // The earliest deadline of those still waiting, or -1.
    qint64 nextDeadline() const;

private:
    int m_open = 0;
    QHash<HTTPSession *, qint64> m_waiting;
};

// One accepted connection: reads one request line, routes it, sends one answer and closes; an event stream
// stays open until its client goes or is dropped.
class HTTPSession : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(HTTPSession)

public:
    HTTPSession(QTcpSocket *socket, int maxLineBytes, std::shared_ptr<SessionRegistry> registry,
                const HttpAccess &access = {}, QObject *parent = nullptr);
    ~HTTPSession() override;

    // Drops a peer that has not finished its request line by now.
    void closeIfNoRequest();

public slots:
    void readRequest();
    void writeResponse();
    void close();

private slots:
    void refuseLongLine();
    void letGo();

private:
    QPointer<QTcpSocket> m_socket;
    QSharedPointer<HttpRequest> m_request;
    QSharedPointer<HttpResponse> m_response;
    bool m_requestRead = false;
    std::shared_ptr<SessionRegistry> m_registry;
    HttpAccess m_access;
};
