/*
 * Opens and runs one MQTT client connection through libmosquitto, which is loaded at run time and
 * called through a table of function pointers. open() builds a handle, sets its options and starts
 * the library's network thread. The static callbacks run in that thread and pass connection
 * events, confirmations, incoming messages and TLS errors back to the object's own thread with
 * queued calls. A generation counter shared by both threads tags each report, so that close(),
 * destroy() or a new open() silences every report still in the queue. destroy() waits a bounded
 * time for confirmations and for the disconnect before it stops the thread and frees the handle.
 */
#include "modules/mqtt/mqttconnection.h"

#include <QElapsedTimer>
#include <QLibrary>
#include <QMutexLocker>
#include <QThread>

#include <mosquitto.h>

#include <cerrno>
#include <cstring>

namespace {
// libmosquitto is opened when a publisher first connects, not linked: it brings OpenSSL, which a start with the
// publisher off (the default) should not load.
struct Mosquitto
{
// The list is written once and expanded twice: once to declare the pointers and once to resolve
// them. A function added here is both declared and looked up.
#define KESTRELON_MOSQUITTO_FUNCTIONS(F)                                                                               \
    F(mosquitto_lib_init)                                                                                              \
    F(mosquitto_new)                                                                                                   \
    F(mosquitto_destroy)                                                                                               \
    F(mosquitto_int_option)                                                                                            \
    F(mosquitto_connect_callback_set)                                                                                  \
    F(mosquitto_disconnect_callback_set)                                                                               \
    F(mosquitto_publish_callback_set)                                                                                  \
    F(mosquitto_message_callback_set)                                                                                  \
    F(mosquitto_log_callback_set)                                                                                      \
    F(mosquitto_reconnect_delay_set)                                                                                   \
    F(mosquitto_username_pw_set)                                                                                       \
    F(mosquitto_will_set)                                                                                              \
    F(mosquitto_tls_set)                                                                                               \
    F(mosquitto_tls_opts_set)                                                                                          \
    F(mosquitto_tls_insecure_set)                                                                                      \
    F(mosquitto_connect_async)                                                                                         \
    F(mosquitto_loop_start)                                                                                            \
    F(mosquitto_loop_stop)                                                                                             \
    F(mosquitto_disconnect)                                                                                            \
    F(mosquitto_publish)                                                                                               \
    F(mosquitto_subscribe)                                                                                             \
    F(mosquitto_strerror)                                                                                              \
    F(mosquitto_connack_string)
// Each pointer gets the exact type of the library's own declaration from mosquitto.h, so the calls
// through it are type-checked.
#define KESTRELON_MOSQUITTO_POINTER(name) decltype(&::name) name = nullptr;
    KESTRELON_MOSQUITTO_FUNCTIONS(KESTRELON_MOSQUITTO_POINTER)
#undef KESTRELON_MOSQUITTO_POINTER

    QString error;
};

// Opened once; an empty error means every function was found.
const Mosquitto &mosquittoLibrary()
{
    // The library is loaded at most once per process, on the first call. The C++ rules make this
    // thread-safe. A failure is stored and returned to every later caller without another attempt.
    static const Mosquitto library = [] {
        Mosquitto m;
        // The version number 1 makes QLibrary look for the library with major version 1 on Unix.
        // The library stays loaded after `file` goes out of scope, because QLibrary's destructor
        // does not unload it.
        QLibrary file(QStringLiteral("mosquitto"), 1);
        if (!file.load()) {
            m.error = QStringLiteral("libmosquitto could not be loaded: ") + file.errorString();
            return m;
        }
// Only the first missing name is recorded. mosquitto_lib_init runs only when every function was
// found.
#define KESTRELON_MOSQUITTO_RESOLVE(name)                                                                              \
    m.name = reinterpret_cast<decltype(m.name)>(file.resolve(#name));                                                  \
    if (!m.name && m.error.isEmpty())                                                                                  \
        m.error = QStringLiteral("libmosquitto lacks " #name);
        KESTRELON_MOSQUITTO_FUNCTIONS(KESTRELON_MOSQUITTO_RESOLVE)
#undef KESTRELON_MOSQUITTO_RESOLVE
        if (m.error.isEmpty())
            m.mosquitto_lib_init();
        return m;
    }();
    return library;
}

// How long closing waits for what was published to go out.
constexpr int closeWaitMs = 2000;
// The system's authorities, for a broker whose certificate a public authority signed.
const char *const systemCaPath = "/etc/ssl/certs";

// MOSQ_ERR_ERRNO means the real cause is in errno. errno is read before any other call can change
// it.
QString errorText(int rc)
{
    if (rc == MOSQ_ERR_ERRNO)
        return QString::fromLocal8Bit(std::strerror(errno));
    return QString::fromUtf8(mosquittoLibrary().mosquitto_strerror(rc));
}
} // namespace

MqttConnection::MqttConnection(QObject *parent) : QObject(parent) {}

MqttConnection::~MqttConnection() { destroy(); }

bool MqttConnection::open(const Options &options, QString &error)
{
    // Calling open() on a connection that is already open first shuts down the old handle and its
    // thread.
    destroy();
    const Mosquitto &lib = mosquittoLibrary();
    if (!lib.error.isEmpty()) {
        error = lib.error;
        return false;
    }
    // Clears any TLS error left from an earlier connection, so an error reported now belongs to
    // this one.
    takeTlsError();
    m_ended = false;
    m_up = false;
    m_unconfirmed = 0;
    // Reports still queued from the previous handle now carry an older number and are dropped.
    ++m_generation;
    const QByteArray clientId = options.clientId.toUtf8();
    // `true` asks for a clean session. `this` becomes the `self` pointer that every callback
    // receives.
    m_handle = lib.mosquitto_new(clientId.constData(), true, this);
    if (!m_handle) {
        error = QStringLiteral("out of memory");
        return false;
    }
    lib.mosquitto_int_option(m_handle, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    lib.mosquitto_connect_callback_set(m_handle, &MqttConnection::onConnect);
    lib.mosquitto_disconnect_callback_set(m_handle, &MqttConnection::onDisconnect);
    lib.mosquitto_publish_callback_set(m_handle, &MqttConnection::onPublish);
    lib.mosquitto_message_callback_set(m_handle, &MqttConnection::onMessage);
    lib.mosquitto_log_callback_set(m_handle, &MqttConnection::onLog);
    // The library's thread would log in again on its own after a loss; the owner does that, with its back-off.
    lib.mosquitto_reconnect_delay_set(m_handle, 3600, 3600, false);

    int rc = MOSQ_ERR_SUCCESS;
    // The UTF-8 temporaries live until the end of the call. An empty password is passed as null,
    // not as an empty string.
    if (!options.user.isEmpty())
        rc =
            lib.mosquitto_username_pw_set(m_handle, options.user.toUtf8().constData(),
                                          options.password.isEmpty() ? nullptr : options.password.toUtf8().constData());
    // The will is sent with QoS 1 and retained, so the broker keeps it for later subscribers.
    if (rc == MOSQ_ERR_SUCCESS && !options.willTopic.isEmpty())
        rc = lib.mosquitto_will_set(m_handle, options.willTopic.toUtf8().constData(), int(options.willPayload.size()),
                                    options.willPayload.constData(), 1, true);
    if (rc == MOSQ_ERR_SUCCESS && options.tls) {
        const QByteArray caFile = options.caFile.toLocal8Bit();
        // A CA file replaces the system directory; the library is given one or the other, never
        // both.
        rc = lib.mosquitto_tls_set(m_handle, caFile.isEmpty() ? nullptr : caFile.constData(),
                                   caFile.isEmpty() ? systemCaPath : nullptr, nullptr, nullptr, nullptr);
        if (rc == MOSQ_ERR_SUCCESS && options.allowSelfSigned) {
            // Neither the chain nor the name is checked: the link is encrypted, but not to a known broker.
            rc = lib.mosquitto_tls_opts_set(m_handle, 0, nullptr, nullptr);
            if (rc == MOSQ_ERR_SUCCESS)
                rc = lib.mosquitto_tls_insecure_set(m_handle, true);
        }
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        error = errorText(rc);
        // The handle exists but its thread has not started, so destroy() only frees it.
        destroy();
        return false;
    }
    // With TLS this runs the handshake before it returns.
    rc = lib.mosquitto_connect_async(m_handle, options.host.toUtf8().constData(), options.port, options.keepAliveS);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = lib.mosquitto_loop_start(m_handle);
    if (rc != MOSQ_ERR_SUCCESS) {
        // A handshake failure during connect_async reaches onLog first, and its text is more
        // specific than the return code.
        const QString tls = takeTlsError();
        error = tls.isEmpty() ? errorText(rc) : tls;
        destroy();
        return false;
    }
    // destroy() reads this flag to decide whether it must wait for the thread and stop it.
    m_loopRunning = true;
    return true;
}

void MqttConnection::close() { destroy(); }

void MqttConnection::destroy()
{
    if (!m_handle)
        return;
    const Mosquitto &lib = mosquittoLibrary();
    // The number is raised first, so nothing the thread reports during the shutdown reaches the
    // signals.
    ++m_generation;
    if (m_loopRunning) {
        // A disconnect issued while messages are unconfirmed loses some of them: the broker confirms them first.
        // Then the library's thread writes the disconnect and reports the end; stopping it before would lose it.
        QElapsedTimer waited;
        waited.start();
        // Both waits share one timer. For example, if confirmations take 1500 ms, up to 2500 ms
        // remain for the disconnect, 4000 ms in all. The waits are skipped when the connection is
        // not up.
        while (m_up && m_unconfirmed > 0 && waited.elapsed() < closeWaitMs)
            QThread::msleep(2);
        if (lib.mosquitto_disconnect(m_handle) == MOSQ_ERR_SUCCESS) {
            while (m_up && !m_ended && waited.elapsed() < 2 * closeWaitMs)
                QThread::msleep(2);
        }
        // With force false, the call joins the thread, which ends on its own after the disconnect.
        lib.mosquitto_loop_stop(m_handle, false);
        m_loopRunning = false;
    }
    lib.mosquitto_destroy(m_handle);
    m_handle = nullptr;
}

// The library fills in `id`. The counter grows only when the library accepted the message, and
// onPublish lowers it again.
int MqttConnection::publish(const QString &topic, const QByteArray &payload, int qos, bool retain)
{
    if (!m_handle)
        return -1;
    const Mosquitto &lib = mosquittoLibrary();
    int id = 0;
    const int rc = lib.mosquitto_publish(m_handle, &id, topic.toUtf8().constData(), int(payload.size()),
                                         payload.constData(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS)
        return -1;
    ++m_unconfirmed;
    return id;
}

bool MqttConnection::subscribe(const QString &topic, int qos)
{
    // The message id is not needed, so null is passed. Without a handle, the result is false and
    // the library is not called.
    return m_handle && mosquittoLibrary().mosquitto_subscribe(m_handle, nullptr, topic.toUtf8().constData(), qos) ==
                           MOSQ_ERR_SUCCESS;
}

QString MqttConnection::takeTlsError()
{
    QMutexLocker locker(&m_tlsErrorLock);
    QString error;
    // The swap leaves the member empty, so each error is handed out only once.
    std::swap(error, m_tlsError);
    return error;
}

// The callbacks below run in the library's thread (onLog also in open()); they only hand over.

void MqttConnection::onConnect(mosquitto *, void *self, int rc)
{
    // m_up is set here, in the library's thread, because destroy() polls it. The generation is
    // read now and compared again when the queued call runs.
    auto *connection = static_cast<MqttConnection *>(self);
    connection->m_up = rc == 0;
    const quint64 generation = connection->m_generation;
    // The reason text is built here, in the library's thread, while rc is known.
    const QString reason = QString::fromUtf8(mosquittoLibrary().mosquitto_connack_string(rc));
    QMetaObject::invokeMethod(
        connection,
        [connection, generation, rc, reason] {
            if (generation != connection->m_generation)
                return;
            if (rc == 0)
                emit connection->connected();
            else
                emit connection->failed(QStringLiteral("the broker refused the connection: ") + reason);
        },
        Qt::QueuedConnection);
}

void MqttConnection::onDisconnect(mosquitto *, void *self, int rc)
{
    auto *connection = static_cast<MqttConnection *>(self);
    // This ends the second wait in destroy().
    connection->m_ended = true;
    connection->m_up = false;
    const quint64 generation = connection->m_generation;
    // A refused login is told by onConnect already.
    if (rc == 0 || rc == MOSQ_ERR_CONN_REFUSED)
        return;
    // A TLS error logged just before the loss explains the loss better than rc does.
    const QString tls = connection->takeTlsError();
    const QString reason = tls.isEmpty() ? QString::fromUtf8(mosquittoLibrary().mosquitto_strerror(rc)) : tls;
    QMetaObject::invokeMethod(
        connection,
        [connection, generation, reason] {
            if (generation == connection->m_generation)
                emit connection->failed(reason);
        },
        Qt::QueuedConnection);
}

void MqttConnection::onPublish(mosquitto *, void *self, int messageId)
{
    auto *connection = static_cast<MqttConnection *>(self);
    // The counter is lowered in the library's thread, where destroy()'s first wait watches it.
    --connection->m_unconfirmed;
    const quint64 generation = connection->m_generation;
    QMetaObject::invokeMethod(
        connection,
        [connection, generation, messageId] {
            if (generation == connection->m_generation)
                emit connection->published(messageId);
        },
        Qt::QueuedConnection);
}

void MqttConnection::onMessage(mosquitto *, void *self, const mosquitto_message *message)
{
    auto *connection = static_cast<MqttConnection *>(self);
    const quint64 generation = connection->m_generation;
    const QString topic = QString::fromUtf8(message->topic);
    // The topic and payload are copied now because the library frees the message when the callback
    // returns.
    const QByteArray payload(static_cast<const char *>(message->payload), message->payloadlen);
    QMetaObject::invokeMethod(
        connection,
        [connection, generation, topic, payload] {
            if (generation == connection->m_generation)
                emit connection->message(topic, payload);
        },
        Qt::QueuedConnection);
}

void MqttConnection::onLog(mosquitto *, void *self, int level, const char *text)
{
    // The library says why a handshake failed only here ("OpenSSL Error[0]: ...:certificate verify failed").
    if (level != MOSQ_LOG_ERR || std::strncmp(text, "OpenSSL Error", 13) != 0)
        return;
    // The text after the last colon is kept, so the example above becomes "TLS: certificate verify
    // failed". Without a colon, the whole line is kept.
    const char *reason = std::strrchr(text, ':');
    const QString error = QStringLiteral("TLS: ") + QString::fromUtf8(reason ? reason + 1 : text);
    auto *connection = static_cast<MqttConnection *>(self);
    {
        QMutexLocker locker(&connection->m_tlsErrorLock);
        // The first error is kept until takeTlsError() clears it, and later lines are ignored.
        // This also keeps one handshake from being reported twice.
        if (!connection->m_tlsError.isEmpty())
            return;
        connection->m_tlsError = error;
    }
    // A handshake that fails in the library's thread ends no connection it reports: this is the only word of
    // it. One that fails in open() is told there, and this report is then stale.
    const quint64 generation = connection->m_generation;
    QMetaObject::invokeMethod(
        connection,
        [connection, generation, error] {
            if (generation == connection->m_generation)
                emit connection->failed(error);
        },
        Qt::QueuedConnection);
}
