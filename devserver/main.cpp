/*
 * Parses options, routes Qt log messages to stderr and an optional appended log file, turns SIGINT
 * and SIGTERM into an event-loop quit, then starts the server and prints its ready line. Option
 * errors exit with the parser's code, an unopenable log file with 2 and a start failure with 1.
 */
#include "devserver.h"
#include "serveroptions.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QFile *g_logFile = nullptr;
int g_signalPipe[2] = {-1, -1};

void logLine(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    const char *level = type == QtWarningMsg ? "W" : type == QtCriticalMsg || type == QtFatalMsg ? "E" : "I";
    const QByteArray line = QDateTime::currentDateTimeUtc().toString(QStringLiteral("hh:mm:ss.zzz")).toUtf8() + ' ' +
                            level + ' ' + message.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    if (g_logFile) {
        g_logFile->write(line);
        // Flushing per line keeps the file current if the process dies.
        g_logFile->flush();
    }
}

// Writes one byte into one end of the socket pair; the notifier on the other end wakes the event
// loop, which quits.
void onSignal(int)
{
    const char byte = 1;
    // Nothing else is safe in a signal handler; the event loop picks the byte up.
    [[maybe_unused]] const auto written = ::write(g_signalPipe[0], &byte, 1);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // The portal page lives in the static core library, whose resource initialiser the linker would drop.
    Q_INIT_RESOURCE(devserver);
    QCoreApplication::setApplicationName(QStringLiteral("kestrelon-devserver"));

    ServerOptions options;
    int exitCode = 0;
    if (!parseServerOptions(QCoreApplication::arguments(), &options, &exitCode))
        return exitCode;

    QFile logFile(options.logFile);
    if (!options.logFile.isEmpty()) {
        if (!logFile.open(QIODevice::WriteOnly | QIODevice::Append)) {
            std::fprintf(stderr, "kestrelon-devserver: cannot open log file %s\n", qPrintable(options.logFile));
            return 2;
        }
        g_logFile = &logFile;
    }
    qInstallMessageHandler(logLine);

    // If the socket pair cannot be made, no handlers are installed and the signals keep their
    // default action.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) == 0) {
        auto *notifier = new QSocketNotifier(g_signalPipe[1], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
            char byte = 0;
            [[maybe_unused]] const auto got = ::read(g_signalPipe[1], &byte, 1);
            qInfo("signal received, stopping");
            QCoreApplication::quit();
        });
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
    }

    int result = 0;
    {
        // The server lives in its own scope so it is destroyed while the message handler and log
        // file are still in place.
        DevServer server(options);
        QString error;
        if (!server.start(&error)) {
            qCritical("cannot start: %s", qPrintable(error));
            std::fprintf(stderr, "kestrelon-devserver: %s\n", qPrintable(error));
            result = 1;
        } else {
            // The ready line goes to stdout and is flushed at once, so a process waiting for it
            // sees it before the event loop starts.
            std::printf("%s\n", qPrintable(server.readyLine()));
            std::fflush(stdout);
            qInfo("%s", qPrintable(server.readyLine()));
            result = app.exec();
        }
    }
    // The handler is removed before logFile goes out of scope, so no late message reaches a closed
    // file.
    qInstallMessageHandler(nullptr);
    g_logFile = nullptr;
    return result;
}
