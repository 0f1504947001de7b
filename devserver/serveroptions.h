#pragma once

#include "httpserver.h"

#include <QHostAddress>
#include <QString>
#include <QStringList>

struct ServerOptions
{
    QHostAddress listenAddress = QHostAddress::Any;
    quint16 protocolPort = 20002;
    quint16 probePort = 1488;
    quint16 httpPort = 8090;
    // Downloads (and the rest of the HTTP side) over TLS, when a certificate is at hand: by default the one this
    // build generated for 127.0.0.1 and localhost.
    quint16 httpsPort = 8443;
    QString tlsCertificate;
    QString tlsKey;
    QString dataDir;
    QString downloadsDir;
    QString libraryVersion; // empty: keep what the data directory holds
    QString libraryUrl;
    int heartbeatIntervalMs = 20000;
    int floodLimitPerSecond = 100;
    int commandTimeoutMs = 60000;
    TransferKnobs knobs;
    QString logFile;
};

// Parses the command line; on a bad option prints the reason and returns false (`exitCode` says how to end).
bool parseServerOptions(const QStringList &arguments, ServerOptions *options, int *exitCode);
