// The local HTTP API as the client runs it (server thread, providers, a worker thread), for load tests.
// Usage: httpapi_benchserver PORT [--bare | --no-count | --churn POLL_MS]. Serves until it is terminated.
// --bare: a bare single-threaded Qt listener that answers every request line with one fixed answer, the floor
// of what any server on QTcpServer can reach here.
// --no-count: the API without counting its answers for the metrics page, to measure what counting costs.
// --churn POLL_MS: a person comes or goes with every person list, and the event stream asks for one every POLL_MS,
// so that each poll makes one event (bench/events).

#include "common/metatypes.h"
#include "common/personinfo.h"
#include "modules/httpserver/analyticsdataprovider.h"
#include "modules/httpserver/httpserver.h"
#include "modules/httpserver/statusdataprovider.h"
#include "modules/metrics/metrics.h"

#include <QCoreApplication>
#include <QDir>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <cmath>
#include <csignal>
#include <cstdio>

// Three persons drifting through the frame, deterministic so that runs compare.
class SimulatedWorker : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    // Every list differs from the last by one person coming or going.
    bool churn = false;

signals:
    void getPersonsResponse(std::vector<PersonInfo> data, QSize cameraSize);

public slots:
    void getPersons()
    {
        ++m_tick;
        std::vector<PersonInfo> persons;
        if (churn) {
            if (m_tick % 2 == 0) {
                PersonInfo p;
                p.id = m_tick / 2;
                p.size = 0.2F;
                p.x = 0.5F;
                p.y = 0.5F;
                persons.push_back(p);
            }
            emit getPersonsResponse(persons, QSize(1280, 720));
            return;
        }
        for (int i = 0; i < 3; ++i) {
            PersonInfo p;
            p.id = 100 + i;
            p.duration = m_tick / 10;
            p.age = (i + 1) % 4;
            p.gender = i % 2;
            p.emotion = i;
            p.attentive = i != 1;
            const double phase = m_tick * 0.01 + i * 2.1;
            p.size = static_cast<float>(0.2 + 0.05 * std::sin(phase));
            p.x = static_cast<float>(0.5 + 0.3 * std::cos(phase));
            p.y = static_cast<float>(0.5 + 0.2 * std::sin(phase * 0.7));
            persons.push_back(p);
        }
        emit getPersonsResponse(persons, QSize(1280, 720));
    }
    void startMedia(QString, int) {}
    void stopMedia(QString) {}

private:
    int m_tick = 0;
};

static void serveBare(QTcpServer &server, const QByteArray &answer)
{
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, answer] {
        QTcpSocket *socket = server.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, answer] {
            if (!socket->peek(8192).contains("\r\n"))
                return;
            socket->readAll();
            socket->write(answer);
            socket->disconnectFromHost();
        });
    });
}

int main(int argc, char **argv)
{
    registerCommonMetaTypes();
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: httpapi_benchserver PORT\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const quint16 port = static_cast<quint16>(QByteArray(argv[1]).toUInt());
    if (argc > 2 && QByteArray(argv[2]) == "--bare") {
        QTcpServer bare;
        serveBare(bare, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: *\r\n"
                        "Connection: close\r\nContent-Length: 94\r\n\r\n" +
                            QByteArray(93, ' ') + "\n");
        bare.listen(QHostAddress::Any, port);
        std::printf("listening %u\n", port);
        std::fflush(stdout);
        return app.exec();
    }

    if (argc > 2 && QByteArray(argv[2]) == "--no-count")
        Metrics::setHttpCountingEnabled(false);
    auto config = QSharedPointer<KestrelonClientConfig>::create(QDir::tempPath() + QStringLiteral("/bench.conf"));
    config->PIN = QStringLiteral("X7K2QA");
    config->analyticsKey = QStringLiteral("key");
    config->analyticsId = 4021;
    emit config->changed();
    StatusDataProvider::setInstance(QSharedPointer<StatusDataProvider>::create(config));

    QThread analyticsThread;
    analyticsThread.setObjectName(QStringLiteral("AnalyticsThread"));
    auto worker = QSharedPointer<SimulatedWorker>::create();
    HttpServerSettings settings;
    if (argc > 3 && QByteArray(argv[2]) == "--churn") {
        worker->churn = true;
        settings.events.pollMs = qMax(1, QByteArray(argv[3]).toInt());
    }
    worker->moveToThread(&analyticsThread);
    analyticsThread.start();
    AnalyticsDataProvider::setInstance(QSharedPointer<AnalyticsDataProvider>::create(worker));

    QThread httpThread;
    httpThread.setObjectName(QStringLiteral("HttpServerThread"));
    auto *server = new HTTPServer(port, settings);
    server->moveToThread(&httpThread);
    QObject::connect(&httpThread, &QThread::finished, server, &QObject::deleteLater);
    httpThread.start();
    std::printf("listening %u\n", port);
    std::fflush(stdout);

    const int code = app.exec();
    httpThread.quit();
    httpThread.wait();
    AnalyticsDataProvider::setInstance({});
    analyticsThread.quit();
    analyticsThread.wait();
    return code;
}

#include "benchserver.moc"
