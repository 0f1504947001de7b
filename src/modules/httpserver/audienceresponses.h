#pragma once

#include "modules/httpserver/httprequest.h"
#include "modules/httpserver/httpresponse.h"

// The audience figures over time: GET /getAudience?from=&to=&by=hour|day|item|play&format=json|csv.
class HttpResponseGetAudience : public HttpResponse
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpResponseGetAudience)

public:
    HttpResponseGetAudience(QTcpSocket *socket, const HttpQuery &query);

public slots:
    void process() override;

private:
    HttpQuery m_query;
};

// A page that shows those figures: hourly bars, the gender and age split, the items played.
class HttpResponseReport : public HttpResponse
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpResponseReport)

public:
    explicit HttpResponseReport(QTcpSocket *socket);

public slots:
    void process() override;
};
