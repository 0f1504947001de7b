#pragma once

#include <QObject>
#include <QStringList>

class QSocketNotifier;

// Stands in for the service manager's notify socket: a datagram socket in the abstract namespace (no path, so
// no length limit from the test folder's depth) that records every notification a program sends to it.
class NotifySocket : public QObject
{

public:
    NotifySocket();
    ~NotifySocket() override;

    bool isListening() const { return m_fd >= 0; }
    // What NOTIFY_SOCKET must hold for a program to reach this socket.
    QString address() const { return m_address; }
    // Every line of every datagram so far, in order ("READY=1", "WATCHDOG=1", ...).
    QStringList states() const { return m_states; }
    int count(const QString &state) const { return int(m_states.count(state)); }
    // Milliseconds since the last datagram with this state; -1 when none came.
    qint64 since(const QString &state) const;

private:
    void readAll();

    int m_fd = -1;
    QString m_address;
    QStringList m_states;
    QList<qint64> m_times;
    QSocketNotifier *m_notifier = nullptr;
};
