/*
 * Routes the development server's HTTP requests: the portal page, files under /downloads,
 * screenshots, and a JSON API under /api for pins, devices, the library offer and the download
 * knobs. handle picks a branch by path prefix and then by the path segments after "api"; paths
 * under /api/devices/<id> go on to handleDevice, which looks up the record before it chooses an
 * action. Lasting state sits in the DeviceStore and ProtocolServer passed in, and in m_settings,
 * whose knobs the /api/downloads calls change and which every later download starts from. Failures
 * answer through respondError: 400 for a bad body, 404 for an unknown path or record, 405 for a
 * wrong method, 409 when a command could not be sent.
 */
#include "controlapi.h"

#include "devicestore.h"
#include "protocolserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace {

// An empty or all-whitespace body counts as an empty object, so endpoints whose fields are all
// optional accept a bare POST; a JSON array or text that does not parse fails.
bool parseBody(const HttpRequest &request, QJsonObject *body)
{
    if (request.body.trimmed().isEmpty()) {
        *body = QJsonObject();
        return true;
    }
    const QJsonDocument document = QJsonDocument::fromJson(request.body);
    if (!document.isObject())
        return false;
    *body = document.object();
    return true;
}

// An invalid time becomes JSON null rather than an empty string; a valid one is given in UTC, in
// ISO form with milliseconds.
QJsonValue timeJson(const QDateTime &time)
{
    return time.isValid() ? QJsonValue(time.toUTC().toString(Qt::ISODateWithMs)) : QJsonValue();
}

// Only a JSON number replaces the fallback, truncated toward zero (1.9 gives 1); a string such as
// "100", a bool or an absent key keeps the current value.
qint64 readKnob(const QJsonObject &body, const QString &name, qint64 fallback)
{
    const QJsonValue value = body.value(name);
    return value.isDouble() ? qint64(value.toDouble()) : fallback;
}

} // namespace

ControlApi::ControlApi(DeviceStore *store, ProtocolServer *protocol, const Settings &settings, QObject *parent)
    : QObject(parent), m_store(store), m_protocol(protocol), m_settings(settings)
{}

ControlApi::~ControlApi() = default;

// The checks run in a fixed order: portal page, downloads, screenshots, then /api resources. Each
// branch responds and returns, so exactly one response is sent per request.
void ControlApi::handle(HttpConnection *connection, const HttpRequest &request)
{
    const QString &path = request.path;
    // HEAD is handled like GET everywhere that this flag is tested.
    const bool get = request.method == "GET" || request.method == "HEAD";
    // The portal polls; only what changes something or moves a file is worth a line.
    if (!get || path.startsWith(QLatin1String("/downloads/")))
        qInfo("http: %s %s", request.method.constData(), qPrintable(path));
    if (path == QLatin1String("/") || path == QLatin1String("/index.html")) {
        if (get)
            serveResource(connection, QStringLiteral(":/portal/index.html"), "text/html; charset=utf-8");
        else
            connection->respondError(405, QStringLiteral("method not allowed"));
        return;
    }
    if (path.startsWith(QLatin1String("/downloads/"))) {
        if (get)
            serveDownload(connection, request);
        else
            connection->respondError(405, QStringLiteral("method not allowed"));
        return;
    }
    // Only GET or HEAD is served here; any other method on a screenshot path falls through to the
    // "api" check below and gets a 404.
    if (path.startsWith(QLatin1String("/screenshots/")) && get) {
        serveScreenshot(connection, path.mid(int(qstrlen("/screenshots/"))));
        return;
    }
    // Empty segments are dropped, so "/api/pins/" and "/api//pins" both give ["api", "pins"].
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.value(0) != QLatin1String("api")) {
        connection->respondError(404, QStringLiteral("not found"));
        return;
    }
    const QString resource = parts.value(1);
    // POST approves a pin. GET lists the pending pins held by the protocol server and the keys of
    // the store's approved pins. Any other method gets 405.
    if (resource == QLatin1String("pins") && parts.size() == 2) {
        if (request.method == "POST") {
            approvePin(connection, request);
        } else if (get) {
            QJsonArray approved;
            const auto pins = m_store->approvedPins();
            for (auto it = pins.cbegin(); it != pins.cend(); ++it)
                approved.append(it.key());
            connection->respondJson(
                200, QJsonObject{{QStringLiteral("pending"), QJsonArray::fromStringList(m_protocol->pendingPins())},
                                 {QStringLiteral("approved"), approved}});
        } else {
            connection->respondError(405, QStringLiteral("method not allowed"));
        }
        return;
    }
    // "/api/devices" lists every stored device whatever the method; longer paths such as
    // "/api/devices/7/state" go to handleDevice.
    if (resource == QLatin1String("devices")) {
        if (parts.size() == 2) {
            QJsonArray list;
            for (const DeviceRecord &record : m_store->devices())
                list.append(deviceJson(record));
            connection->respondJson(200, list);
            return;
        }
        handleDevice(connection, request, parts);
        return;
    }
    // PUT or POST needs a string "version"; a missing "url" is stored as an empty string. Every
    // method, including one that just updated the offer, is answered with the offer as the store
    // now holds it.
    if (resource == QLatin1String("library") && parts.size() == 2) {
        if (request.method == "PUT" || request.method == "POST") {
            QJsonObject body;
            if (!parseBody(request, &body) || !body.value(QStringLiteral("version")).isString()) {
                connection->respondError(400, QStringLiteral("expected {\"version\": \"...\", \"url\": \"...\"}"));
                return;
            }
            m_store->setLibrary(LibraryOffer{body.value(QStringLiteral("version")).toString(),
                                             body.value(QStringLiteral("url")).toString()});
            qInfo("portal: library offer is now %s at %s", qPrintable(m_store->library().version),
                  qPrintable(m_store->library().url));
        }
        const LibraryOffer offer = m_store->library();
        connection->respondJson(
            200, QJsonObject{{QStringLiteral("version"), offer.version}, {QStringLiteral("url"), offer.url}});
        return;
    }
    // Fields left out of the body keep their values, and "silent" changes only when it is a JSON
    // bool. The new knobs apply to every later download that does not override them in its query.
    if (resource == QLatin1String("downloads") && parts.size() == 2) {
        if (request.method == "PUT" || request.method == "POST") {
            QJsonObject body;
            if (!parseBody(request, &body)) {
                connection->respondError(400, QStringLiteral("body is not a JSON object"));
                return;
            }
            TransferKnobs &knobs = m_settings.knobs;
            knobs.rateBytesPerSecond = readKnob(body, QStringLiteral("rate"), knobs.rateBytesPerSecond);
            knobs.stallAfterBytes = readKnob(body, QStringLiteral("stallAfter"), knobs.stallAfterBytes);
            knobs.abortAfterBytes = readKnob(body, QStringLiteral("abortAfter"), knobs.abortAfterBytes);
            knobs.silent = body.value(QStringLiteral("silent")).toBool(knobs.silent);
        }
        connection->respondJson(200, knobsJson());
        return;
    }
    connection->respondError(404, QStringLiteral("not found"));
}

QJsonObject ControlApi::knobsJson() const
{
    const TransferKnobs &knobs = m_settings.knobs;
    return QJsonObject{{QStringLiteral("rate"), knobs.rateBytesPerSecond},
                       {QStringLiteral("stallAfter"), knobs.stallAfterBytes},
                       {QStringLiteral("abortAfter"), knobs.abortAfterBytes},
                       {QStringLiteral("silent"), knobs.silent}};
}

// "connected" is asked of the protocol server at the moment of the call; it is not a field kept in
// the record.
QJsonObject ControlApi::deviceJson(const DeviceRecord &record) const
{
    return QJsonObject{{QStringLiteral("id"), record.id},
                       {QStringLiteral("name"), record.name},
                       {QStringLiteral("key"), record.key},
                       {QStringLiteral("pin"), record.pin},
                       {QStringLiteral("state"), record.state},
                       {QStringLiteral("frozen"), record.frozen},
                       {QStringLiteral("confirmed"), record.confirmed},
                       {QStringLiteral("connected"), m_protocol->isConnected(record.id)},
                       {QStringLiteral("created"), timeJson(record.created)},
                       {QStringLiteral("lastSeen"), timeJson(record.lastSeen)}};
}

// The pin is trimmed and upper-cased before approval, so " ab12 " is approved as "AB12"; "name" is
// optional. An unanswered pin is still a 200 response, with "answered" false and no "deviceId".
void ControlApi::approvePin(HttpConnection *connection, const HttpRequest &request)
{
    QJsonObject body;
    if (!parseBody(request, &body) || body.value(QStringLiteral("pin")).toString().trimmed().isEmpty()) {
        connection->respondError(400, QStringLiteral("expected {\"pin\": \"...\"}"));
        return;
    }
    const QString pin = body.value(QStringLiteral("pin")).toString().trimmed().toUpper();
    const auto result = m_protocol->approvePin(pin, body.value(QStringLiteral("name")).toString());
    QJsonObject answer{{QStringLiteral("pin"), pin}, {QStringLiteral("answered"), result.answered}};
    if (result.answered)
        answer.insert(QStringLiteral("deviceId"), result.deviceId);
    connection->respondJson(200, answer);
}

// A non-numeric or unknown id gives 404 before the action is looked at. A path of three parts
// serves the record on GET; four parts select state, commands, results or disconnect, each with
// its own method; anything else gives 404.
void ControlApi::handleDevice(HttpConnection *connection, const HttpRequest &request, const QStringList &parts)
{
    bool ok = false;
    const qint64 id = parts.value(2).toLongLong(&ok);
    const auto record = ok ? m_store->device(id) : std::nullopt;
    if (!record) {
        connection->respondError(404, QStringLiteral("no such device"));
        return;
    }
    const QString action = parts.value(3);
    const bool post = request.method == "POST";
    if (parts.size() == 3 && request.method == "GET")
        connection->respondJson(200, deviceJson(*record));
    else if (parts.size() == 4 && action == QLatin1String("state") && post)
        changeState(connection, request, *record);
    else if (parts.size() == 4 && action == QLatin1String("commands") && post)
        sendCommand(connection, request, id);
    else if (parts.size() == 4 && action == QLatin1String("results") && request.method == "GET")
        listResults(connection, request, id);
    else if (parts.size() == 4 && action == QLatin1String("disconnect") && post)
        connection->respondJson(200, QJsonObject{{QStringLiteral("disconnected"),
                                                  m_protocol->disconnectDevice(id, QStringLiteral("portal"))}});
    else
        connection->respondError(404, QStringLiteral("not found"));
}

// Both "state" and "frozen" are optional, but a value that is present must be valid, or nothing is
// changed. The record is written back even when neither value differs from the stored one.
void ControlApi::changeState(HttpConnection *connection, const HttpRequest &request, DeviceRecord record)
{
    QJsonObject body;
    if (!parseBody(request, &body)) {
        connection->respondError(400, QStringLiteral("body is not a JSON object"));
        return;
    }
    const QJsonValue stateValue = body.value(QStringLiteral("state"));
    const QJsonValue frozenValue = body.value(QStringLiteral("frozen"));
    if ((!stateValue.isUndefined() && !DeviceStore::states().contains(stateValue.toString())) ||
        (!frozenValue.isUndefined() && !frozenValue.isBool())) {
        connection->respondError(400, QStringLiteral("state must be one of ") +
                                          DeviceStore::states().join(QStringLiteral(", ")) +
                                          QStringLiteral("; frozen must be true or false"));
        return;
    }
    // Both flags compare against the record as it was passed in, before either assignment below.
    const bool stateChanged = stateValue.isString() && stateValue.toString() != record.state;
    const bool frozenChanged = frozenValue.isBool() && frozenValue.toBool() != record.frozen;
    if (stateChanged)
        record.state = stateValue.toString();
    if (frozenChanged)
        record.frozen = frozenValue.toBool();
    m_store->updateDevice(record);
    qInfo("portal: device %lld is now %s%s", record.id, qPrintable(record.state), record.frozen ? ", frozen" : "");
    // The device learns its state only at login, so make it log in again.
    if (stateChanged)
        m_protocol->disconnectDevice(record.id, QStringLiteral("state changed to ") + record.state);
    else if (frozenChanged && m_protocol->isConnected(record.id)) {
        // A freeze change on its own reaches a connected device at once as a Freeze or Unfreeze
        // command, and an error from that send is not reported. When the state also changed, the
        // disconnect above makes the device log in again instead.
        QString error;
        m_protocol->sendCommand(record.id, record.frozen ? QStringLiteral("Freeze") : QStringLiteral("Unfreeze"),
                                QJsonObject(), &error);
    }
    // The answer is read back from the store, so it shows what the store kept rather than the
    // local copy.
    connection->respondJson(200, deviceJson(*m_store->device(record.id)));
}

// "command" is taken out of the body, and the remaining fields are passed along as that command's
// own fields.
void ControlApi::sendCommand(HttpConnection *connection, const HttpRequest &request, qint64 deviceId)
{
    QJsonObject body;
    if (!parseBody(request, &body) || !body.value(QStringLiteral("command")).isString()) {
        connection->respondError(400, QStringLiteral("expected {\"command\": \"...\", ...fields}"));
        return;
    }
    const QString command = body.take(QStringLiteral("command")).toString();
    if (!ProtocolServer::commandsForApi().contains(command)) {
        connection->respondError(400, QStringLiteral("command must be one of ") +
                                          ProtocolServer::commandsForApi().join(QStringLiteral(", ")));
        return;
    }
    QString error;
    const qint64 serverId = m_protocol->sendCommand(deviceId, command, body, &error);
    // A server id of 0 means the command was not sent; the protocol server's error text becomes
    // the 409 message.
    if (serverId == 0) {
        connection->respondError(409, error);
        return;
    }
    connection->respondJson(200,
                            QJsonObject{{QStringLiteral("serverId"), serverId}, {QStringLiteral("command"), command}});
}

void ControlApi::listResults(HttpConnection *connection, const HttpRequest &request, qint64 deviceId)
{
    QByteArray host = request.header("host");
    if (host.isEmpty())
        host = "127.0.0.1";
    QJsonArray list;
    for (const CommandResult &result : m_store->results(deviceId)) {
        QJsonObject fields = result.fields;
        const QString file = fields.value(QStringLiteral("imageFile")).toString();
        if (!file.isEmpty())
            fields.insert(QStringLiteral("imageUrl"), QString(QStringLiteral("http://") + QString::fromLatin1(host) +
                                                              QStringLiteral("/screenshots/") + file));
        list.append(QJsonObject{{QStringLiteral("command"), result.command},
                                {QStringLiteral("serverId"), result.serverId},
                                {QStringLiteral("type"), result.type},
                                {QStringLiteral("received"), timeJson(result.received)},
                                {QStringLiteral("fields"), fields}});
    }
    connection->respondJson(200, list);
}

void ControlApi::serveDownload(HttpConnection *connection, const HttpRequest &request)
{
    // The part after "/downloads/" is normalised, e.g. "a/../b.zip" becomes "b.zip", while a
    // leading ".." such as "../x" stays and is then refused by the check below.
    const QString relative = QDir::cleanPath(request.path.mid(int(qstrlen("/downloads/"))));
    // The canonical root is empty when the downloads folder does not exist. The check below adds
    // '/' to it, so a sibling such as "/srv/dl2" does not pass for the root "/srv/dl".
    const QString root = QFileInfo(m_settings.downloadsDir).canonicalFilePath();
    const QFileInfo target(QDir(m_settings.downloadsDir).filePath(relative));
    const QString canonical = target.canonicalFilePath();
    // cleanPath keeps leading ".." and canonical paths resolve links, so this catches every way out of the folder.
    if (root.isEmpty() || canonical.isEmpty() || !canonical.startsWith(root + QLatin1Char('/')) || !target.isFile()) {
        connection->respondError(404, QStringLiteral("no such file"));
        return;
    }
    // The knobs are copied, so query values affect only this request. A non-numeric value parses
    // as 0, and "silent" is on for any value except "0".
    TransferKnobs knobs = m_settings.knobs;
    const QUrlQuery &query = request.query;
    if (query.hasQueryItem(QStringLiteral("rate")))
        knobs.rateBytesPerSecond = query.queryItemValue(QStringLiteral("rate")).toLongLong();
    if (query.hasQueryItem(QStringLiteral("stallAfter")))
        knobs.stallAfterBytes = query.queryItemValue(QStringLiteral("stallAfter")).toLongLong();
    if (query.hasQueryItem(QStringLiteral("abortAfter")))
        knobs.abortAfterBytes = query.queryItemValue(QStringLiteral("abortAfter")).toLongLong();
    if (query.hasQueryItem(QStringLiteral("silent")))
        knobs.silent = query.queryItemValue(QStringLiteral("silent")) != QLatin1String("0");
    const QByteArray type = canonical.endsWith(QLatin1String(".zip")) ? "application/zip" : "application/octet-stream";
    connection->streamFile(canonical, type, knobs, request.method == "HEAD");
}

void ControlApi::serveScreenshot(HttpConnection *connection, const QString &name)
{
    // A name must be digits, a dash, digits and ".jpg", so no slash or ".." can reach the folder
    // path. The file is opened only after the name matches, because the || stops at the first
    // failure.
    static const QRegularExpression pattern(QStringLiteral("^[0-9]+-[0-9]+\\.jpg$"));
    QFile file(QDir(m_settings.screenshotDir).filePath(name));
    if (!pattern.match(name).hasMatch() || !file.open(QIODevice::ReadOnly)) {
        connection->respondError(404, QStringLiteral("no such screenshot"));
        return;
    }
    connection->respond(200, "image/jpeg", file.readAll());
}

// The resource is read from Qt's resource system; when it cannot be opened the answer is a 404, as
// for an unknown path.
void ControlApi::serveResource(HttpConnection *connection, const QString &resource, const QByteArray &contentType)
{
    QFile file(resource);
    if (!file.open(QIODevice::ReadOnly)) {
        connection->respondError(404, QStringLiteral("not found"));
        return;
    }
    connection->respond(200, contentType, file.readAll());
}
