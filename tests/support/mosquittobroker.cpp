/*
 * Runs a real mosquitto broker for tests and drives the command-line clients against it. start()
 * writes a config file (a listener on a free loopback port, disk persistence, an optional password
 * file and freshly made TLS files), then launch() starts the broker and polls until it accepts TCP
 * connections; restart() reuses the same port and files. clientArguments() supplies host, port, CA
 * and login both to MqttSubscriber, which runs mosquitto_sub and parses its formatted lines into
 * Message records, and to mqttPublish(), which runs mosquitto_pub once. The subscriber holds the
 * broker by reference, so the broker must outlive it.
 */
#include "mosquittobroker.h"

#include "testenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QThread>

#include <unistd.h>

namespace {
// Every subscriber also subscribes to this topic. A probe coming back proves the subscription is
// active, and messages() hides probes from callers.
const QString probeTopic = QStringLiteral("kestrelon-test/probe");

// Returns true as soon as done() holds, and false once more than timeoutMs has passed. Between
// checks it turns the event loop for up to 20 ms, so signals such as readyRead are delivered while
// the caller waits.
bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}
} // namespace

// Creates the folder and any missing parents up front, since start() writes all the broker's files
// into it.
MosquittoBroker::MosquittoBroker(const QString &folder) : m_folder(folder) { QDir().mkpath(folder); }

MosquittoBroker::~MosquittoBroker() { stop(); }

// Runs a helper tool to completion with stdout and stderr merged, so that on failure m_error
// carries the tool's whole output. A 30-second time-out counts as a failure.
bool MosquittoBroker::run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(30000) || process.exitCode() != 0) {
        m_error = program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAll());
        return false;
    }
    return true;
}

bool MosquittoBroker::start(const Options &options)
{
    m_options = options;
    // Each start() picks a new free port, while restart() keeps this one so that URLs and client
    // arguments stay valid.
    m_port = TestEnv::freePort();
    const QString dir = QDir(m_folder).absolutePath();
    // log_dest stdout sends the broker's log into the merged process output that log() collects.
    QStringList config{QStringLiteral("listener %1 127.0.0.1").arg(m_port), QStringLiteral("persistence true"),
                       QStringLiteral("persistence_location ") + dir + QLatin1Char('/'),
                       QStringLiteral("log_dest stdout"), QStringLiteral("log_type all")};
    // A broker started by root changes to the "mosquitto" user, who may not read the test's folder.
    if (::geteuid() == 0)
        config << QStringLiteral("user root");
    if (options.user.isEmpty()) {
        config << QStringLiteral("allow_anonymous true");
    } else {
        const QString passwords = dir + QStringLiteral("/passwords");
        // mosquitto_passwd -b edits an existing file, so an empty one is made first; removing it
        // beforehand drops users left from an earlier start in the same folder.
        QFile::remove(passwords);
        QFile(passwords).open(QIODevice::WriteOnly);
        if (!run(QStringLiteral("mosquitto_passwd"), {QStringLiteral("-b"), passwords, options.user, options.password}))
            return false;
        config << QStringLiteral("allow_anonymous false") << QStringLiteral("password_file ") + passwords;
    }
    if (options.tls) {
        const QString ca = dir + QStringLiteral("/ca");
        const QString server = dir + QStringLiteral("/server");
        QFile extensions(dir + QStringLiteral("/server.ext"));
        if (!extensions.open(QIODevice::WriteOnly) ||
            extensions.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n") < 0)
            return false;
        extensions.close();
        const QString openssl = QStringLiteral("openssl");
        // There are three openssl steps: a self-signed authority, then a server key with a signing
        // request, then that request signed by the authority. Both certificates last two days.
        if (!run(openssl,
                 {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                  QStringLiteral("-nodes"), QStringLiteral("-keyout"), ca + QStringLiteral(".key"),
                  QStringLiteral("-out"), ca + QStringLiteral(".crt"), QStringLiteral("-days"), QStringLiteral("2"),
                  QStringLiteral("-subj"), QStringLiteral("/CN=Kestrelon test authority")}) ||
            !run(openssl, {QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                           QStringLiteral("-nodes"), QStringLiteral("-keyout"), server + QStringLiteral(".key"),
                           QStringLiteral("-out"), server + QStringLiteral(".csr"), QStringLiteral("-subj"),
                           QStringLiteral("/CN=127.0.0.1")}) ||
            !run(openssl, {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                           server + QStringLiteral(".csr"), QStringLiteral("-CA"), ca + QStringLiteral(".crt"),
                           QStringLiteral("-CAkey"), ca + QStringLiteral(".key"), QStringLiteral("-CAcreateserial"),
                           QStringLiteral("-out"), server + QStringLiteral(".crt"), QStringLiteral("-days"),
                           QStringLiteral("2"), QStringLiteral("-extfile"), extensions.fileName()}))
            return false;
        config << QStringLiteral("cafile ") + ca + QStringLiteral(".crt")
               << QStringLiteral("certfile ") + server + QStringLiteral(".crt")
               << QStringLiteral("keyfile ") + server + QStringLiteral(".key");
    }
    QFile file(dir + QStringLiteral("/mosquitto.conf"));
    // The lines are joined with newlines and one more newline is added, so the last directive also
    // ends its line.
    if (!file.open(QIODevice::WriteOnly) || file.write(config.join(QLatin1Char('\n')).toUtf8() + '\n') < 0) {
        m_error = QStringLiteral("cannot write ") + file.fileName();
        return false;
    }
    file.close();
    return launch();
}

bool MosquittoBroker::launch()
{
    // Any earlier process object is replaced. restart() calls stop() first, so the old output is
    // already saved in m_log.
    m_process = std::make_unique<TiedProcess>();
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->start(QStringLiteral("mosquitto"),
                     {QStringLiteral("-c"), QDir(m_folder).absoluteFilePath(QStringLiteral("mosquitto.conf"))});
    if (!m_process->waitForStarted(10000)) {
        m_error = QStringLiteral("mosquitto did not start: ") + m_process->errorString();
        return false;
    }
    // The check returns true early when the broker has exited, so a crashing broker ends the wait
    // at once instead of after 10 s. The state test after the wait tells the two cases apart.
    const bool listening = waitUntil(
        [this] {
            if (m_process->state() != QProcess::Running)
                return true;
            QTcpSocket probe;
            probe.connectToHost(QStringLiteral("127.0.0.1"), m_port);
            // Each connection attempt waits at most 200 ms.
            return probe.waitForConnected(200);
        },
        10000);
    if (!listening || m_process->state() != QProcess::Running) {
        m_error = QStringLiteral("mosquitto does not listen: ") + QString::fromLocal8Bit(log());
        return false;
    }
    return true;
}

void MosquittoBroker::stop()
{
    if (!m_process)
        return;
    // terminate() sends SIGTERM, which lets the broker save its persistent sessions; kill() is
    // only the fallback after 10 s.
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(10000))
            m_process->kill();
        m_process->waitForFinished(5000);
    }
    // Moves the last output into m_log before the process object is dropped, so log() still shows
    // it after stop().
    log();
    m_process.reset();
}

bool MosquittoBroker::restart()
{
    stop();
    return launch();
}

QString MosquittoBroker::url() const
{
    return (m_options.tls ? QStringLiteral("mqtts://127.0.0.1:") : QStringLiteral("mqtt://127.0.0.1:")) +
           QString::number(m_port);
}

QString MosquittoBroker::caFile() const { return QDir(m_folder).absoluteFilePath(QStringLiteral("ca.crt")); }

// Appends whatever the broker has written since the last call. m_log is never cleared, so it spans
// restarts.
QByteArray MosquittoBroker::log()
{
    if (m_process)
        m_log += m_process->readAll();
    return m_log;
}

QStringList MosquittoBroker::clientArguments() const
{
    QStringList arguments{QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                          QString::number(m_port)};
    // With TLS the clients trust the generated authority, which signed the server certificate.
    if (m_options.tls)
        arguments << QStringLiteral("--cafile") << caFile();
    if (!m_options.user.isEmpty())
        arguments << QStringLiteral("-u") << m_options.user << QStringLiteral("-P") << m_options.password;
    return arguments;
}

MqttSubscriber::MqttSubscriber(const MosquittoBroker &broker) : m_broker(broker) {}

MqttSubscriber::~MqttSubscriber() { stop(); }

bool MqttSubscriber::start(const QStringList &topics)
{
    QStringList arguments = m_broker.clientArguments();
    // The -F format prints each message on one line as receive time, retained flag, topic and
    // payload, which is the layout read() parses.
    arguments << QStringLiteral("-q") << QStringLiteral("1") << QStringLiteral("-F") << QStringLiteral("%U %r %t %p");
    // With a session id, -c asks for a session that is not clean, so the broker keeps the
    // subscription and queued messages while the client or the broker is down.
    if (!m_sessionId.isEmpty())
        arguments << QStringLiteral("-c") << QStringLiteral("-i") << m_sessionId;
    for (const QString &topic : topics + QStringList{probeTopic})
        arguments << QStringLiteral("-t") << topic;
    m_process = std::make_unique<TiedProcess>();
    // Output is parsed as it arrives. The process itself is the context object, so the connection
    // ends when m_process is reset.
    QObject::connect(m_process.get(), &QProcess::readyReadStandardOutput, m_process.get(), [this] { read(); });
    m_process->start(QStringLiteral("mosquitto_sub"), arguments);
    if (!m_process->waitForStarted(10000))
        return false;
    // The subscription is in place once a probe comes back.
    QElapsedTimer clock;
    clock.start();
    // The probe is published again on every pass, because one sent before the subscription existed
    // is lost. Each pass waits up to 500 ms, for 10 s in all.
    while (clock.elapsed() < 10000) {
        mqttPublish(m_broker, probeTopic, "probe");
        // Success needs the newest message to be a probe; an old probe followed by other messages
        // keeps the loop going.
        if (waitFor([](const QList<Message> &got) { return !got.isEmpty() && got.last().topic == probeTopic; }, 500))
            return true;
    }
    return false;
}

void MqttSubscriber::stop()
{
    if (!m_process)
        return;
    // Output still buffered after the process ends is parsed before the process object goes.
    m_process->terminate();
    m_process->waitForFinished(5000);
    read();
    m_process.reset();
}

void MqttSubscriber::read()
{
    if (!m_process)
        return;
    // A partial line stays in m_pending until its newline arrives.
    m_pending += m_process->readAllStandardOutput();
    int end;
    while ((end = m_pending.indexOf('\n')) >= 0) {
        const QByteArray line = m_pending.left(end);
        m_pending.remove(0, end + 1);
        // "<seconds.nanoseconds> <retained> <topic> <payload>"; an empty payload may lose its space.
        const int first = line.indexOf(' ');
        const int second = line.indexOf(' ', first + 1);
        // Lines that lack at least a time, a retained flag and a topic are skipped.
        if (first < 0 || second < 0)
            continue;
        int third = line.indexOf(' ', second + 1);
        // Example: "1700.5 0 a/b", an empty payload with no trailing space, has no third space, so
        // third becomes the line length and the payload comes out empty.
        if (third < 0)
            third = line.size();
        Message message;
        message.receivedS = line.left(first).toDouble();
        // Only "1" counts as retained.
        message.retained = line.mid(first + 1, second - first - 1) == "1";
        message.topic = QString::fromUtf8(line.mid(second + 1, third - second - 1));
        // The payload is the rest of the line, spaces included, since the topic is the last
        // space-delimited field.
        message.payload = line.mid(third + 1);
        m_messages.append(message);
    }
}

QList<MqttSubscriber::Message> MqttSubscriber::messages()
{
    read();
    QList<Message> kept;
    // Probes are filtered out here, not in read(), so that start() can still see them in
    // m_messages.
    for (const Message &message : qAsConst(m_messages)) {
        if (message.topic != probeTopic)
            kept.append(message);
    }
    return kept;
}

QList<MqttSubscriber::Message> MqttSubscriber::messages(const QString &topic)
{
    QList<Message> kept;
    for (const Message &message : messages()) {
        if (message.topic == topic)
            kept.append(message);
    }
    return kept;
}

bool MqttSubscriber::waitFor(const std::function<bool(const QList<Message> &)> &done, int timeoutMs)
{
    return waitUntil(
        [this, &done] {
            read();
            // done gets the raw list, probes included, which start() relies on.
            return done(m_messages);
        },
        timeoutMs);
}

bool MqttSubscriber::waitForCount(const QString &topic, int count, int timeoutMs)
{
    // Counts only messages on this exact topic, with probes already removed by messages().
    return waitUntil([this, &topic, count] { return messages(topic).size() >= count; }, timeoutMs);
}

QString MqttSubscriber::describe()
{
    QStringList lines;
    // The topics with their payloads cut short: a failure message has room for a few hundred characters.
    for (const Message &message : messages())
        lines << message.topic + QLatin1Char(' ') + QString::fromUtf8(message.payload.left(24));
    // Reading stderr empties the channel, so a later describe() shows only what has been written
    // since.
    if (m_process)
        lines << QString::fromLocal8Bit(m_process->readAllStandardError());
    return lines.join(QLatin1Char('\n'));
}

bool mqttPublish(const MosquittoBroker &broker, const QString &topic, const QByteArray &payload, bool retain)
{
    QStringList arguments = broker.clientArguments();
    // At QoS 1 the broker acknowledges the message before mosquitto_pub ends, so a true result
    // means the broker has it.
    arguments << QStringLiteral("-t") << topic << QStringLiteral("-m") << QString::fromUtf8(payload)
              << QStringLiteral("-q") << QStringLiteral("1");
    if (retain)
        arguments << QStringLiteral("-r");
    QProcess process;
    process.start(QStringLiteral("mosquitto_pub"), arguments);
    // A time-out or a nonzero exit gives false.
    return process.waitForFinished(10000) && process.exitCode() == 0;
}
