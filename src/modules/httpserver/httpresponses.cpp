/*
 * Turns a request's method, path and query into one HttpResponse object per route and implements
 * what each route answers. createHttpResponse picks the handler and tags it with its metrics
 * route; the session then calls process, which either sends at once or asks a data provider and
 * sends from the slot that receives the provider's signal. The persons routes keep their provider
 * connection open and guard with m_answered so only one answer is sent. Two per-thread caches keep
 * the last JSON text so repeated identical answers skip serialising.
 */
#include "modules/httpserver/httpresponses.h"

#include "common/logger.h"
#include "modules/audit/audittrail.h"
#include "modules/httpserver/analyticsdataprovider.h"
#include "modules/httpserver/audienceresponses.h"
#include "modules/httpserver/eventhub.h"
#include "modules/httpserver/personsformat.h"
#include "modules/httpserver/statusdataprovider.h"

#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QTcpSocket>

#include <algorithm>
#include <cstring>

// The resources of a static library are only there once something asks for them by name.
static QByteArray audiencePage()
{
    Q_INIT_RESOURCE(audience);
    QFile file(QStringLiteral(":/httpserver/audience.html"));
    // A missing or unreadable resource yields an empty page, which HttpResponseAudience still
    // sends with status 200.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Body of the 404 answer for any path createHttpResponse does not route.
const QString HttpMessages::helpText =
    QStringLiteral("Available requests:\n"
                   "Get persons at the front of the camera: /getPersons?format=json\n"
                   "Request for backward compatibility: /\n"
                   "Get pin for registration in json:/getPin?format=json\n"
                   "Get pin for registration in text format: /getPin?format=text\n"
                   "Start specific movie with given name(urlencoded string) and duration in secods (integer): "
                   "/startMedia?name=media_name&duration=duration_in_seconds\n"
                   "Start specific movie with given name(urlencoded string) and default duration(2147483647): "
                   "/startMedia?name=media_name\n"
                   "Stop specific movie with given name(urlencoded string): /stopMedia?name=media_name\n"
                   "Stop all movies: /stopMedia\n");

namespace {

// Text, and any value not listed in the switch, ends at the text type after the switch.
QString contentType(ResponseFormat format)
{
    switch (format) {
    case ResponseFormat::Xml:
        return HttpContentType::xml;
    case ResponseFormat::Json:
        return HttpContentType::json;
    case ResponseFormat::Text:
        break;
    }
    return HttpContentType::text;
}

// "json" or "text", "text" when absent; false for anything else.
bool readJsonOrText(const HttpQuery &query, ResponseFormat &format)
{
    // An absent "format" reads as "text", so /getPin with no query answers plain text; the
    // comparison is exact, so "JSON" in upper case is refused.
    const QByteArray value = HttpRequest::value(query, "format", "text");
    if (value == "json")
        format = ResponseFormat::Json;
    else if (value == "text")
        format = ResponseFormat::Text;
    else
        return false;
    return true;
}

// Text of the last document, per thread: consecutive answers mostly carry the same status or the same
// persons delivery, and making the text costs more than the rest of the request.
QByteArray indentedJson(const QJsonObject &object)
{
    // thread_local gives each thread its own previous input and output, so threads never share or
    // lock them.
    thread_local QJsonObject lastObject;
    thread_local QByteArray lastText;
    // The isEmpty test forces the first call to serialise even when the object equals the
    // default-constructed empty lastObject; afterwards lastText is never empty, since even an
    // empty object serialises to "{}" and a newline.
    if (lastText.isEmpty() || object != lastObject) {
        lastText = QJsonDocument(object).toJson(QJsonDocument::Indented);
        lastObject = object;
    }
    return lastText;
}

bool samePersons(const std::vector<PersonInfo> &a, const std::vector<PersonInfo> &b)
{
    // The four-iterator std::equal returns false when the lengths differ, so a person joining or
    // leaving always rebuilds the text; order counts too, so the same persons in another order are
    // different.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const PersonInfo &x, const PersonInfo &y) {
        return x.id == y.id && x.duration == y.duration && x.age == y.age && x.gender == y.gender &&
               x.emotion == y.emotion && x.attentive == y.attentive &&
               std::memcmp(&x.size, &y.size, sizeof x.size) == 0 && std::memcmp(&x.x, &y.x, sizeof x.x) == 0 &&
               std::memcmp(&x.y, &y.y, sizeof x.y) == 0;
    });
}

QByteArray personsJson(const std::vector<PersonInfo> &persons, QSize frameSize)
{
    thread_local std::vector<PersonInfo> lastPersons;
    thread_local QSize lastSize;
    thread_local QByteArray lastText;
    // Rebuilt when nothing is cached yet, the frame size changed, or any person differs; e.g. the
    // same two persons with the frame going from 640x480 to 1280x720 rebuild the text through
    // lastSize alone.
    if (lastText.isEmpty() || frameSize != lastSize || !samePersons(persons, lastPersons)) {
        lastText = PersonsFormat::personsJson(persons, frameSize);
        lastPersons = persons;
        lastSize = frameSize;
    }
    return lastText;
}

} // namespace

HttpResponseRefusal::HttpResponseRefusal(QTcpSocket *socket, const QString &status, const QString &text)
    : HttpResponse(socket), m_status(status), m_text(text)
{
    // HTTP requires a 405 to name the allowed methods, so this refusal carries an Allow header
    // listing GET; other statuses add no header.
    if (status == HttpStatus::methodNotAllowed)
        m_ownHeaders = "Allow: GET\r\n";
}

void HttpResponseRefusal::process() { send(m_status, HttpContentType::text, m_text.toUtf8()); }

QSharedPointer<HttpResponse> createHttpResponse(const QByteArray &method, const QByteArray &path, QTcpSocket *socket,
                                                const HttpQuery &query)
{
    using Route = Metrics::HttpRoute;
    // Sets the metrics route on the handler before returning it, so refusals and the 404 are
    // counted under a route too.
    const auto routed = [](Route route, QSharedPointer<HttpResponse> response) {
        response->setRoute(route);
        return response;
    };
    // Playing media changes what the player does: a page's form or a stray POST must not set it off.
    if ((path == "/startMedia" || path == "/stopMedia") && method != "GET")
        return routed(path == "/startMedia" ? Route::StartMedia : Route::StopMedia,
                      QSharedPointer<HttpResponseRefusal>::create(socket, HttpStatus::methodNotAllowed,
                                                                  HttpResponseRefusal::MethodText));
    // Apart from the two media paths above, the method is not checked: a POST to any other path is
    // routed like a GET.
    if (path == "/getPersons")
        return routed(Route::GetPersons, QSharedPointer<HttpResponseGetPersons>::create(socket, query));
    if (path == "/")
        return routed(Route::Root, QSharedPointer<HttpResponseNovisign>::create(socket));
    if (path == "/getPin")
        return routed(Route::GetPin, QSharedPointer<HttpResponseGetPin>::create(socket, query));
    if (path == "/getStatus")
        return routed(Route::GetStatus, QSharedPointer<HttpResponseGetStatus>::create(socket, query));
    if (path == "/startMedia")
        return routed(Route::StartMedia, QSharedPointer<HttpResponseStartMovie>::create(socket, query));
    if (path == "/stopMedia")
        return routed(Route::StopMedia, QSharedPointer<HttpResponseStopMovie>::create(socket, query));
    if (path == "/metrics")
        return routed(Route::Metrics, QSharedPointer<HttpResponseMetrics>::create(socket));
    if (path == "/events")
        return routed(Route::Events, QSharedPointer<HttpResponseEvents>::create(socket));
    if (path == "/getCamera")
        return routed(Route::GetCamera, QSharedPointer<HttpResponseGetCamera>::create(socket, query));
    if (path == "/audience")
        return routed(Route::Audience, QSharedPointer<HttpResponseAudience>::create(socket));
    if (path == "/getAudience")
        return routed(Route::GetAudience, QSharedPointer<HttpResponseGetAudience>::create(socket, query));
    if (path == "/report")
        return routed(Route::Report, QSharedPointer<HttpResponseReport>::create(socket));
    if (path == "/getAudit")
        return routed(Route::GetAudit, QSharedPointer<HttpResponseGetAudit>::create(socket, query));
    // The path comparison is exact, so anything not matched above, a trailing slash included, gets
    // the 404 with the help text.
    return routed(Route::Other, QSharedPointer<HttpResponseNotFound>::create(socket));
}

HttpResponseGetPersons::HttpResponseGetPersons(QTcpSocket *socket, const HttpQuery &query)
    : HttpResponse(socket), m_query(query)
{}

void HttpResponseGetPersons::process()
{
    // Anything but exactly format=json, a missing format included, is refused with 400 before the
    // provider is asked.
    if (HttpRequest::value(m_query, "format") != "json")
        return send(HttpStatus::badRequest, HttpContentType::text, HttpMessages::jsonOnly.toUtf8());
    const QSharedPointer<AnalyticsDataProvider> provider = AnalyticsDataProvider::instance();
    if (!provider)
        return send(HttpStatus::serverError, HttpContentType::text, HttpMessages::noData.toUtf8());
    // The connection stays after this call, so this object receives every later responsePersons
    // emission, not only the one its query caused.
    connect(provider.data(), &AnalyticsDataProvider::responsePersons, this, &HttpResponseGetPersons::receiveData);
    provider->queryPersons();
}

void HttpResponseGetPersons::receiveData(std::vector<PersonInfo> data, QSize cameraSize)
{
    // Only the first delivery is sent; later ones, from this query or from another client's, are
    // ignored.
    if (m_answered)
        return;
    m_answered = true;
    // personsJson reuses this thread's previous text when the persons and frame size are
    // unchanged.
    send(HttpStatus::ok, HttpContentType::json, personsJson(data, cameraSize));
}

HttpResponseNovisign::HttpResponseNovisign(QTcpSocket *socket) : HttpResponse(socket) {}

void HttpResponseNovisign::process()
{
    const QSharedPointer<AnalyticsDataProvider> provider = AnalyticsDataProvider::instance();
    if (!provider)
        return send(HttpStatus::serverError, HttpContentType::text, HttpMessages::noData.toUtf8());
    connect(provider.data(), &AnalyticsDataProvider::responsePersons, this, &HttpResponseNovisign::receiveData);
    provider->queryPersons();
}

void HttpResponseNovisign::receiveData(std::vector<PersonInfo> data, QSize)
{
    if (m_answered)
        return;
    m_answered = true;
    // The XML is built from the persons alone; the camera size from the signal is not used on this
    // route.
    send(HttpStatus::ok, HttpContentType::xml, PersonsFormat::audienceXml(data));
}

HttpStatusResponse::HttpStatusResponse(QTcpSocket *socket, const HttpQuery &query)
    : HttpResponse(socket), m_query(query)
{}

void HttpStatusResponse::process()
{
    // An unsupported format is refused before the provider is looked up, so a bad query never
    // triggers queryStatus.
    if (!readJsonOrText(m_query, m_format))
        return send(HttpStatus::badRequest, HttpContentType::text, HttpMessages::jsonOrText.toUtf8());
    const QSharedPointer<StatusDataProvider> provider = StatusDataProvider::instance();
    if (!provider)
        return send(HttpStatus::serverError, HttpContentType::text, HttpMessages::noData.toUtf8());
    // The connection lasts only through queryStatus: an answer emitted during that call reaches
    // receiveData, one emitted after the disconnect does not.
    const auto connection =
        connect(provider.data(), &StatusDataProvider::response, this, &HttpStatusResponse::receiveData);
    provider->queryStatus();
    disconnect(connection);
}

void HttpStatusResponse::receiveData(QJsonObject status)
{
    if (m_answered)
        return;
    m_answered = true;
    // m_format, set in process by readJsonOrText, picks the content type here and the shape of the
    // subclass's body.
    send(HttpStatus::ok, contentType(m_format), body(status));
}

QByteArray HttpResponseGetPin::body(const QJsonObject &status) const
{
    // A status without device or without device.pin yields an empty pin, so the answer is {"PIN":
    // ""} in JSON or an empty text body rather than an error.
    const QString pin = status.value(QStringLiteral("device")).toObject().value(QStringLiteral("pin")).toString();
    return m_format == ResponseFormat::Json ? indentedJson(QJsonObject{{QStringLiteral("PIN"), pin}})
                                            : pin.toLocal8Bit();
}

// Shares indentedJson's per-thread cache with the JSON answers of /getPin.
QByteArray HttpResponseGetStatus::body(const QJsonObject &status) const { return indentedJson(status); }

HttpResponseStartMovie::HttpResponseStartMovie(QTcpSocket *socket, const HttpQuery &query)
    : HttpResponse(socket), m_query(query)
{}

void HttpResponseStartMovie::process()
{
    // An absent or empty name, or one longer than MaxNameLength, is refused: 255 characters pass,
    // 256 fail.
    const QString name = QString::fromLatin1(HttpRequest::value(m_query, "name"));
    if (name.isEmpty() || name.size() > MaxNameLength)
        return send(HttpStatus::badRequest, HttpContentType::text, HttpMessages::startName.toUtf8());
    // With no duration parameter the movie runs for DefaultDuration, the largest int.
    int duration = DefaultDuration;
    if (m_query.contains("duration")) {
        bool ok = false;
        // Base-10 parse: "90" gives 90, while "1e3" or "99999999999" set ok to false and get 400.
        duration = HttpRequest::value(m_query, "duration").toInt(&ok, 10);
        if (!ok)
            return send(HttpStatus::badRequest, HttpContentType::text, HttpMessages::duration.toUtf8());
    }
    const QSharedPointer<AnalyticsDataProvider> provider = AnalyticsDataProvider::instance();
    if (!provider)
        return send(HttpStatus::serverError, HttpContentType::text, HttpMessages::noData.toUtf8());
    provider->startMovie(name, duration);
    // Success is 200 with an empty body.
    send(HttpStatus::ok, HttpContentType::text, {});
}

HttpResponseStopMovie::HttpResponseStopMovie(QTcpSocket *socket, const HttpQuery &query)
    : HttpResponse(socket), m_query(query)
{}

void HttpResponseStopMovie::process()
{
    QString name;
    // The name is optional: absent leaves it empty, but name= with no value is refused as empty.
    if (m_query.contains("name")) {
        name = QString::fromUtf8(HttpRequest::value(m_query, "name"));
        if (name.isEmpty() || name.size() > MaxNameLength)
            return send(HttpStatus::badRequest, HttpContentType::text, HttpMessages::stopName.toUtf8());
    }
    const QSharedPointer<AnalyticsDataProvider> provider = AnalyticsDataProvider::instance();
    if (!provider)
        return send(HttpStatus::serverError, HttpContentType::text, HttpMessages::noData.toUtf8());
    // An empty name stops every medium.
    provider->stopMovie(name);
    send(HttpStatus::ok, HttpContentType::text, {});
}

HttpResponseNotFound::HttpResponseNotFound(QTcpSocket *socket) : HttpResponse(socket) {}

void HttpResponseNotFound::process()
{
    send(HttpStatus::notFound, HttpContentType::text, HttpMessages::helpText.toUtf8());
}

HttpResponseGetAudit::HttpResponseGetAudit(QTcpSocket *socket, const HttpQuery &query)
    : HttpResponse(socket), m_query(query)
{}

void HttpResponseGetAudit::process()
{
    if (HttpRequest::value(m_query, "format") != "json")
        return send(HttpStatus::badRequest, HttpContentType::text, HttpMessages::jsonOnly.toUtf8());
    const QSharedPointer<AuditTrail> trail = AuditTrail::instance();
    if (!trail)
        return send(HttpStatus::serverError, HttpContentType::text, HttpMessages::noData.toUtf8());
    // toJson with no argument produces indented text; unlike the status and persons answers, this
    // one is not cached.
    send(HttpStatus::ok, HttpContentType::json, QJsonDocument(trail->recentJson()).toJson());
}

HttpResponseEvents::HttpResponseEvents(QTcpSocket *socket) : HttpResponse(socket) {}

void HttpResponseEvents::process()
{
    EventHub *hub = EventHub::instance();
    // Needs the hub, a live socket and the request the session handed over through takeRequest
    // before calling process.
    if (!hub || !m_socket || !m_request)
        return send(HttpStatus::serverError, HttpContentType::text, HttpMessages::noData.toUtf8());
    // Where a client resumes is in its headers, which may come after the request line.
    if (!m_request->headersEnded()) {
        // process runs again once the headers are in; UniqueConnection keeps repeated early calls
        // from connecting it more than once.
        connect(m_request.data(), &HttpRequest::headersRead, this, &HttpResponseEvents::process, Qt::UniqueConnection);
        return;
    }
    // The stream goes one way: a request that came with a body or anything else is not answered.
    if (m_request->sentMore()) {
        LOG_VERBOSE("Event client dropped: it sent data");
        m_socket->abort();
        return;
    }
    // The hub decides per peer address whether another stream fits; a refusal is an ordinary 503
    // on this connection.
    if (!hub->admits(m_socket->peerAddress().toString()))
        return send(HttpStatus::unavailable, HttpContentType::text, TooManyText.toUtf8());
    // The stream is not answered through send, so its 200 is recorded here directly.
    Metrics::countHttpAnswer(Metrics::HttpRoute::Events, 200);
    // Emitted before the handover, so the session has already dropped the socket and request when
    // addClient takes them; m_request is empty after the move.
    emit connectionTaken();
    hub->addClient(m_socket, std::move(m_request), headers());
}

HttpResponseGetCamera::HttpResponseGetCamera(QTcpSocket *socket, const HttpQuery &query)
    : HttpResponse(socket), m_query(query)
{}

void HttpResponseGetCamera::process()
{
    if (HttpRequest::value(m_query, "format") != "json")
        return send(HttpStatus::badRequest, HttpContentType::text, HttpMessages::jsonOnly.toUtf8());
    const QSharedPointer<AnalyticsDataProvider> provider = AnalyticsDataProvider::instance();
    if (!provider)
        return send(HttpStatus::serverError, HttpContentType::text, HttpMessages::noData.toUtf8());
    // cameraHealth is read synchronously, so this route needs no slot or answered flag.
    send(HttpStatus::ok, HttpContentType::json, QJsonDocument(provider->cameraHealth().toJson()).toJson());
}

HttpResponseAudience::HttpResponseAudience(QTcpSocket *socket) : HttpResponse(socket) {}

void HttpResponseAudience::process()
{
    // Read on the first /audience request and kept for the program's lifetime; C++ makes this
    // static initialisation thread-safe.
    static const QByteArray page = audiencePage();
    send(HttpStatus::ok, HttpContentType::html, page);
}

HttpResponseMetrics::HttpResponseMetrics(QTcpSocket *socket) : HttpResponse(socket) {}

// Rendered anew on every request, with no cache.
void HttpResponseMetrics::process() { send(HttpStatus::ok, Metrics::contentType, Metrics::render()); }
