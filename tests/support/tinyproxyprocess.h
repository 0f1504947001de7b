#pragma once

#include "tiedprocess.h"

#include <QByteArray>
#include <QTemporaryDir>

// A real HTTP proxy (tinyproxy) on a free port of 127.0.0.1, with its configuration and log in a folder of
// its own, for tests of downloads through proxies.
class TinyproxyProcess
{
public:
    TinyproxyProcess();
    ~TinyproxyProcess();
    TinyproxyProcess(const TinyproxyProcess &) = delete;
    TinyproxyProcess &operator=(const TinyproxyProcess &) = delete;

    // Starts the proxy and waits until it accepts connections.
    bool start(int timeoutMs = 10000);
    quint16 port() const { return m_port; }
    // "http://127.0.0.1:<port>", the form of the http_proxy environment variable.
    QString url() const;
    // The proxy's log so far: every request it forwarded has a line with its URL.
    QByteArray log() const;

private:
    QTemporaryDir m_dir;
    TiedProcess m_process;
    quint16 m_port = 0;
};
