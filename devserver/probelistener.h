#pragma once

#include <QHostAddress>
#include <QObject>

class QTcpServer;

// The plain TCP port devices probe to tell "server reachable" from "link broken": accept and close.
class ProbeListener : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(ProbeListener)

public:
    explicit ProbeListener(QObject *parent = nullptr);
    ~ProbeListener() override;

    bool listen(const QHostAddress &address, quint16 port, QString *error);
    quint16 port() const;

private:
    QTcpServer *m_server = nullptr;
};
