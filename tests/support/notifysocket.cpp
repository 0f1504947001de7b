/*
 * Opens a nonblocking Unix datagram socket under a unique abstract name and, through a
 * QSocketNotifier, records each newline-separated line of every datagram together with its arrival
 * time. address() gives the "@"-prefixed form a program expects in NOTIFY_SOCKET, and since()
 * searches the recorded times from the newest back.
 */
#include "notifysocket.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSocketNotifier>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

NotifySocket::NotifySocket()
{
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (m_fd < 0)
        return;
    // The process id plus the millisecond clock keeps apart sockets from different test processes,
    // and sockets of one process made in different milliseconds.
    const QByteArray name = "kestrelon-notify-" + QByteArray::number(QCoreApplication::applicationPid()) + '-' +
                            QByteArray::number(QDateTime::currentMSecsSinceEpoch());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The abstract namespace: a leading zero byte, then the name.
    std::memcpy(address.sun_path + 1, name.constData(), size_t(name.size()));
    // The length counts only the leading zero and the name, because abstract names are not
    // terminated and any trailing zeros would become part of the name.
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(name.size()));
    if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), length) != 0) {
        ::close(m_fd);
        m_fd = -1;
        return;
    }
    // "@" stands for the leading zero byte, the usual way to write an abstract address.
    m_address = QLatin1Char('@') + QString::fromLatin1(name);
    m_notifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &NotifySocket::readAll);
}

NotifySocket::~NotifySocket()
{
    delete m_notifier;
    if (m_fd >= 0)
        ::close(m_fd);
}

qint64 NotifySocket::since(const QString &state) const
{
    for (int i = m_states.size() - 1; i >= 0; --i) {
        if (m_states.at(i) == state)
            return QDateTime::currentMSecsSinceEpoch() - m_times.at(i);
    }
    return -1;
}

void NotifySocket::readAll()
{
    char buffer[4096];
    for (;;) {
        // The socket is nonblocking, so this drains every queued datagram; recv returning -1 when
        // the queue is empty ends the loop.
        const ssize_t size = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (size <= 0)
            return;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // All lines of one datagram share its arrival time.
        for (const QByteArray &line : QByteArray(buffer, int(size)).split('\n')) {
            if (line.isEmpty())
                continue;
            m_states << QString::fromUtf8(line);
            m_times << now;
        }
    }
}
