#pragma once

#include "common/personinfo.h"
#include "modules/httpserver/httprequest.h"
#include "modules/httpserver/httpresponse.h"

#include <QJsonObject>
#include <QSharedPointer>
#include <QSize>

#include <vector>

enum class ResponseFormat { Xml = 0, Json = 1, Text = 2 };

namespace HttpMessages {
inline const QString jsonOnly = QStringLiteral("No supported format. Allowed values: ['json'].");
inline const QString jsonOrText = QStringLiteral("No supported format. Allowed values: ['json', 'text'].");
inline const QString noData = QStringLiteral("Data no available");
inline const QString startName = QStringLiteral("Name must be not empty string, with lenght < 256");
inline const QString stopName = QStringLiteral("Name must be not empty string, with length < 256");
inline const QString duration = QStringLiteral("0 < duration <= 2147483647");
extern const QString helpText;
} // namespace HttpMessages

// The handler for a request path; every path has one (unknown paths get the help text).
QSharedPointer<HttpResponse> createHttpResponse(const QByteArray &method, const QByteArray &path, QTcpSocket *socket,
                                                const HttpQuery &query);

// A request that is not served: a status and a line of text.
class HttpResponseRefusal : public HttpResponse
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpResponseRefusal)

public:
    static inline const QString OriginText = QStringLiteral("This page's origin may not use this API");
    static inline const QString MethodText = QStringLiteral("Only GET is answered here");

    HttpResponseRefusal(QTcpSocket *socket, const QString &status, const QString &text);

public slots:
    void process() override;

private:
    QString m_status;
    QString m_text;
};

class HttpResponseGetPersons : public HttpResponse
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpResponseGetPersons)

public:
    HttpResponseGetPersons(QTcpSocket *socket, const HttpQuery &query);

public slots:
    void process() override;
    void receiveData(std::vector<PersonInfo> data, QSize cameraSize);

private:
    HttpQuery m_query;
    bool m_answered = false;
};

// The signage player's audience count at "/".
class HttpResponseNovisign : public HttpResponse
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpResponseNovisign)

public:
    explicit HttpResponseNovisign(QTcpSocket *socket);

public slots:
    void process() override;
    void receiveData(std::vector<PersonInfo> data, QSize cameraSize);

private:
    bool m_answered = false;
};

// Answers built from the status object; the two routes differ only in what they take from it.
class HttpStatusResponse : public HttpResponse
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpStatusResponse)

public:
    HttpStatusResponse(QTcpSocket *socket, const HttpQuery &query);

public slots:
    void process() override;
    void receiveData(QJsonObject status);

protected:
    virtual QByteArray body(const QJsonObject &status) const = 0;

    ResponseFormat m_format = ResponseFormat::Text;

private:
    HttpQuery m_query;
    bool m_answered = false;
};

class HttpResponseGetPin : public HttpStatusResponse
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpResponseGetPin)

public:
    using HttpStatusResponse::HttpStatusResponse;

protected:
    QByteArray body(const QJsonObject &status) const override;
};

class HttpResponseGetStatus : public HttpStatusResponse
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpResponseGetStatus)

public:
    using HttpStatusResponse::HttpStatusResponse;

protected:
    QByteArray body(const QJsonObject &status) const override;
};

class HttpResponseStartMovie : public HttpResponse
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpResponseStartMovie)

public:
    static constexpr int DefaultDuration = 2147483647;
    static constexpr int MaxNameLength = 255;

    HttpResponseStartMovie(QTcpSocket *socket, const HttpQuery &query);

public slots:
    void process() override;

private:
    HttpQuery m_query;
};

class HttpResponseStopMovie : public HttpResponse
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpResponseStopMovie)

public:
    static constexpr int MaxNameLength = 255;

    HttpResponseStopMovie(QTcpSocket *socket, const HttpQuery &query);

public slots:
    void process() override;

private:
    HttpQuery m_query;
};

class HttpResponseNotFound : public HttpResponse
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpResponseNotFound)

public:
    explicit HttpResponseNotFound(QTcpSocket *socket);

public slots:
    void process() override;
};

// What the device has sent off, newest first: no picture, no log text, nothing personal.
class HttpResponseGetAudit : public HttpResponse
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpResponseGetAudit)

public:
    HttpResponseGetAudit(QTcpSocket *socket, const HttpQuery &query);

public slots:
    void process() override;

private:
    HttpQuery m_query;
};

// GET /events: a text/event-stream of person and camera events that stays open. The answer to one more client
// than the stream takes is 503.
class HttpResponseEvents : public HttpResponse
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpResponseEvents)

public:
    static inline const QString TooManyText = QStringLiteral("Too many event clients");

    explicit HttpResponseEvents(QTcpSocket *socket);
    void takeRequest(const QSharedPointer<HttpRequest> &request) override { m_request = request; }

public slots:
    void process() override;

private:
    QSharedPointer<HttpRequest> m_request;
};

// GET /getCamera?format=json: the camera's state and frame rate, as the event stream reports them.
class HttpResponseGetCamera : public HttpResponse
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpResponseGetCamera)

public:
    HttpResponseGetCamera(QTcpSocket *socket, const HttpQuery &query);

public slots:
    void process() override;

private:
    HttpQuery m_query;
};

// GET /audience: a page that shows the event stream live, from the program's resources.
class HttpResponseAudience : public HttpResponse
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpResponseAudience)

public:
    explicit HttpResponseAudience(QTcpSocket *socket);

public slots:
    void process() override;
};

// The program's counters for a monitoring system.
class HttpResponseMetrics : public HttpResponse
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpResponseMetrics)

public:
    explicit HttpResponseMetrics(QTcpSocket *socket);

public slots:
    void process() override;
};
