#pragma once

#include <QByteArray>
#include <QImage>
#include <QLocalServer>
#include <QObject>
#include <QPointer>

class QLocalSocket;

// The server end of the image channel for preview tests: it counts the client's requests and sends
// exactly the frames a test asks for, whole, split or several in one write.
class FakeImageServer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(FakeImageServer)

public:
    explicit FakeImageServer(QObject *parent = nullptr);

    // Listens on the given name, or on a fresh one in the test's own temp folder.
    bool listen(const QString &name = {});
    static QString freshName();
    void close();
    QString serverName() const { return m_serverName; }

    static QByteArray jpeg(const QImage &image, int quality = 90);
    // A length-prefixed frame around these bytes.
    static QByteArray frame(const QByteArray &payload);

    bool hasClient() const;
    int connections() const { return m_connections; }
    int requests() const { return m_requests; }
    void send(const QByteArray &bytes);
    void dropClient();

signals:
    void clientConnected();
    void clientDisconnected();
    void requestReceived();

private:
    QLocalServer m_server;
    QString m_serverName;
    QPointer<QLocalSocket> m_client;
    int m_connections = 0;
    int m_requests = 0;
};
