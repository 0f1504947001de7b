/*
 * Turns the command line into ServerOptions for the development server. Checks run in a fixed
 * order: parse errors, help, stray positional arguments, the listen address, every numeric option
 * through readNumber, the TLS pair, and last the paths and strings. The numeric fields and the
 * listen address keep whatever `options` already holds unless their flag is given. Every usage
 * error prints one line to standard error, sets `exitCode` to 2 and returns false. Help also
 * returns false but with exit code 0. Only a complete parse returns true.
 */
#include "serveroptions.h"

#include <QCommandLineParser>
#include <QDir>
#include <QStandardPaths>

#include <cstdio>

namespace {

// Leaves `*value` untouched when the option is absent, so the caller's default survives. Returns
// false only for a value that is present but not an integer or lies outside [min, max], after
// printing the allowed range; for example --ws-port 70000 prints "expects a number from 0 to
// 65535".
bool readNumber(const QCommandLineParser &parser, const QString &name, qint64 min, qint64 max, qint64 *value)
{
    if (!parser.isSet(name))
        return true;
    bool ok = false;
    // Text such as "12x" or an empty value makes toLongLong clear `ok`, and it is reported as the
    // same range error.
    const qint64 number = parser.value(name).toLongLong(&ok);
    if (!ok || number < min || number > max) {
        std::fprintf(stderr, "kestrelon-devserver: --%s expects a number from %lld to %lld\n", qPrintable(name),
                     static_cast<long long>(min), static_cast<long long>(max));
        return false;
    }
    *value = number;
    return true;
}

} // namespace

bool parseServerOptions(const QStringList &arguments, ServerOptions *options, int *exitCode)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Development cloud server for Kestrelon devices: protocol endpoint, probe listener, "
                       "portal with control API, and archive downloads. A port of 0 picks a free one; the "
                       "line \"kestrelon-devserver ready: ...\" on standard output reports the ports in use."));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("listen"), QStringLiteral("Address to listen on (default: all)."), QStringLiteral("address")},
        {QStringLiteral("ws-port"), QStringLiteral("Device protocol WebSocket port (default 20002)."),
         QStringLiteral("port")},
        {QStringLiteral("probe-port"), QStringLiteral("Probe listener port (default 1488)."), QStringLiteral("port")},
        {QStringLiteral("http-port"), QStringLiteral("Portal, control API and downloads port (default 8090)."),
         QStringLiteral("port")},
        {QStringLiteral("https-port"),
         QStringLiteral("The same over TLS, when a certificate is at hand (default 8443)."), QStringLiteral("port")},
        {QStringLiteral("tls-cert"),
         QStringLiteral("Certificate (PEM) of the https port (default: the build's development certificate)."),
         QStringLiteral("file")},
        {QStringLiteral("tls-key"), QStringLiteral("Private key (PEM) of that certificate."), QStringLiteral("file")},
        {QStringLiteral("data-dir"), QStringLiteral("Where devices, results and screenshots are kept."),
         QStringLiteral("dir")},
        {QStringLiteral("downloads-dir"),
         QStringLiteral("Directory served under /downloads/ (default: <data-dir>/downloads)."), QStringLiteral("dir")},
        {QStringLiteral("library-version"), QStringLiteral("Library version that Version answers."),
         QStringLiteral("version")},
        {QStringLiteral("library-url"), QStringLiteral("Archive URL that Version answers."), QStringLiteral("url")},
        {QStringLiteral("heartbeat-ms"),
         QStringLiteral("Interval of the server's heartbeats, 0 for none (default 20000)."), QStringLiteral("ms")},
        {QStringLiteral("command-timeout-ms"),
         QStringLiteral("Server commands without answer are forgotten after this (default 60000)."),
         QStringLiteral("ms")},
        {QStringLiteral("flood-limit"),
         QStringLiteral(
             "Messages per second and connection before the rest are dropped, 0 for no limit (default 100)."),
         QStringLiteral("count")},
        {QStringLiteral("throttle"), QStringLiteral("Download rate in bytes per second (default: unlimited)."),
         QStringLiteral("bytes")},
        {QStringLiteral("stall-after"), QStringLiteral("Downloads stop sending after this many bytes."),
         QStringLiteral("bytes")},
        {QStringLiteral("abort-after"), QStringLiteral("Downloads drop the connection after this many bytes."),
         QStringLiteral("bytes")},
        {QStringLiteral("log-file"), QStringLiteral("Also append the log to this file."), QStringLiteral("file")},
    });
    // parse fails on unknown options and on options missing their value; these count as usage
    // errors with exit code 2.
    if (!parser.parse(arguments)) {
        std::fprintf(stderr, "kestrelon-devserver: %s\n", qPrintable(parser.errorText()));
        *exitCode = 2;
        return false;
    }
    // Help is not an error, so the caller can end with exit code 0 without starting any listener.
    if (parser.isSet(QStringLiteral("help"))) {
        std::fputs(qPrintable(parser.helpText()), stdout);
        *exitCode = 0;
        return false;
    }
    *exitCode = 2;
    // From here on every early return is a usage error, which is why the exit code was preset to 2
    // and is only reset to 0 on success.
    if (!parser.positionalArguments().isEmpty()) {
        std::fprintf(stderr, "kestrelon-devserver: unexpected argument %s\n",
                     qPrintable(parser.positionalArguments().constFirst()));
        return false;
    }
    if (parser.isSet(QStringLiteral("listen")) &&
        !options->listenAddress.setAddress(parser.value(QStringLiteral("listen")))) {
        std::fprintf(stderr, "kestrelon-devserver: --listen expects an IP address\n");
        return false;
    }
    // The working copies are qint64 because readNumber writes qint64, and they start from the
    // current options so an absent flag keeps its default. The narrowing casts below stay in range
    // because readNumber bounds them: ports to 65535 for quint16, and times to 24*3600*1000 =
    // 86,400,000, which fits an int.
    qint64 wsPort = options->protocolPort, probePort = options->probePort, httpPort = options->httpPort;
    qint64 httpsPort = options->httpsPort;
    qint64 heartbeat = options->heartbeatIntervalMs, timeout = options->commandTimeoutMs;
    qint64 flood = options->floodLimitPerSecond;
    TransferKnobs &knobs = options->knobs;
    // The && chain stops at the first bad option, so only one error is printed. The knobs are
    // written in place, so knobs read before the failure keep their new values. A command timeout
    // must be at least 1, while the heartbeat and flood limit accept 0. The byte knobs are capped
    // at 2^40 = 1,099,511,627,776.
    const bool ok = readNumber(parser, QStringLiteral("ws-port"), 0, 65535, &wsPort) &&
                    readNumber(parser, QStringLiteral("probe-port"), 0, 65535, &probePort) &&
                    readNumber(parser, QStringLiteral("http-port"), 0, 65535, &httpPort) &&
                    readNumber(parser, QStringLiteral("https-port"), 0, 65535, &httpsPort) &&
                    readNumber(parser, QStringLiteral("heartbeat-ms"), 0, 24 * 3600 * 1000, &heartbeat) &&
                    readNumber(parser, QStringLiteral("command-timeout-ms"), 1, 24 * 3600 * 1000, &timeout) &&
                    readNumber(parser, QStringLiteral("flood-limit"), 0, 1000000, &flood) &&
                    readNumber(parser, QStringLiteral("throttle"), 0, Q_INT64_C(1) << 40, &knobs.rateBytesPerSecond) &&
                    readNumber(parser, QStringLiteral("stall-after"), 0, Q_INT64_C(1) << 40, &knobs.stallAfterBytes) &&
                    readNumber(parser, QStringLiteral("abort-after"), 0, Q_INT64_C(1) << 40, &knobs.abortAfterBytes);
    if (!ok)
        return false;
    options->protocolPort = quint16(wsPort);
    options->probePort = quint16(probePort);
    options->httpPort = quint16(httpPort);
    options->httpsPort = quint16(httpsPort);
#if defined(KESTRELON_DEV_TLS_CERT) && defined(KESTRELON_DEV_TLS_KEY)
    options->tlsCertificate = QStringLiteral(KESTRELON_DEV_TLS_CERT);
    options->tlsKey = QStringLiteral(KESTRELON_DEV_TLS_KEY);
#endif
    // --tls-cert and --tls-key are accepted only together; either one alone is a usage error.
    if (parser.isSet(QStringLiteral("tls-cert")) != parser.isSet(QStringLiteral("tls-key"))) {
        std::fprintf(stderr, "kestrelon-devserver: --tls-cert and --tls-key go together\n");
        return false;
    }
    if (parser.isSet(QStringLiteral("tls-cert"))) {
        options->tlsCertificate = parser.value(QStringLiteral("tls-cert"));
        options->tlsKey = parser.value(QStringLiteral("tls-key"));
    }
    options->heartbeatIntervalMs = int(heartbeat);
    options->commandTimeoutMs = int(timeout);
    options->floodLimitPerSecond = int(flood);
    // A given --data-dir is made absolute against the current directory. The default is the
    // generic writable data location plus "/kestrelon-devserver".
    options->dataDir = parser.isSet(QStringLiteral("data-dir"))
                           ? QDir(parser.value(QStringLiteral("data-dir"))).absolutePath()
                           : QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                                 QStringLiteral("/kestrelon-devserver");
    // The default downloads directory follows the final dataDir, so --data-dir alone moves the
    // downloads too.
    options->downloadsDir = parser.isSet(QStringLiteral("downloads-dir"))
                                ? QDir(parser.value(QStringLiteral("downloads-dir"))).absolutePath()
                                : options->dataDir + QStringLiteral("/downloads");
    // Options that are not given yield empty strings here.
    options->libraryVersion = parser.value(QStringLiteral("library-version"));
    options->libraryUrl = parser.value(QStringLiteral("library-url"));
    options->logFile = parser.value(QStringLiteral("log-file"));
    *exitCode = 0;
    return true;
}
