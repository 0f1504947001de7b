#pragma once

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>

class QTcpSocket;

// A TCP relay in front of a server, in the test's thread, that can make the server look gone or silent:
// close() refuses new connections and drops the open ones, setPaused() keeps connections open but holds
// every byte back in both directions. The port stays the same across close() and listen().
class TcpRelay : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(TcpRelay)

public:
    explicit TcpRelay(quint16 upstreamPort, QObject *parent = nullptr);
    ~TcpRelay() override;

    // Listens on 127.0.0.1, on a free port the first time and on the same port afterwards.
    bool listen();
    void close();
    void setPaused(bool paused);

    quint16 port() const { return m_port; }
    int connectionCount() const;
    int acceptedCount() const { return m_accepted; }

private:
    struct Pair
    {
        QPointer<QTcpSocket> down;
        QPointer<QTcpSocket> up;
    };

    void accept();
    void forward(QTcpSocket *from, QTcpSocket *to);
    void flush();
    void dropAll();

    quint16 m_upstreamPort = 0;
    quint16 m_port = 0;
    bool m_paused = false;
    int m_accepted = 0;
    QTcpServer m_server;
    QList<Pair> m_pairs;
};
