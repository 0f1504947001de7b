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
QSharedPointer<HttpResponse> createHttpResponse(const QByteArray &path, QTcpSocket *socket, const HttpQuery &query);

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

class HttpResponseGetPin : public HttpResponse
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpResponseGetPin)

public:
    HttpResponseGetPin(QTcpSocket *socket, const HttpQuery &query);

public slots:
    void process() override;
    void receiveData(QJsonObject status);

private:
    HttpQuery m_query;
    bool m_answered = false;
    ResponseFormat m_format = ResponseFormat::Text;
};

class HttpResponseGetStatus : public HttpResponse
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpResponseGetStatus)

public:
    HttpResponseGetStatus(QTcpSocket *socket, const HttpQuery &query);

public slots:
    void process() override;
    void receiveData(QJsonObject status);

private:
    HttpQuery m_query;
    bool m_answered = false;
    ResponseFormat m_format = ResponseFormat::Text;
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
