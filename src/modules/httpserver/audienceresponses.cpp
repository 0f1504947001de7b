/*
 * Answers two audience endpoints. One checks the query's from, to, by and format against the
 * current time, flushes the shared recorder, and renders its store as JSON or CSV. The other
 * serves a report page read from the Qt resources.
 */
#include "modules/httpserver/audienceresponses.h"

#include "modules/audience/audiencerecorder.h"
#include "modules/audience/audiencereport.h"
#include "modules/httpserver/httpresponses.h"

#include <QDateTime>
#include <QFile>

namespace {
const QString csvType = QStringLiteral("text/csv; charset=utf-8; header=present");
} // namespace

// Outside the anonymous namespace: the resource's initialiser is declared where this is.
static QByteArray reportPage()
{
    Q_INIT_RESOURCE(audience);
    QFile file(QStringLiteral(":/httpserver/report.html"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

HttpResponseGetAudience::HttpResponseGetAudience(QTcpSocket *socket, const HttpQuery &query)
    : HttpResponse(socket), m_query(query)
{}

void HttpResponseGetAudience::process()
{
    const QDateTime now = QDateTime::currentDateTime();
    AudienceReport::Query query;
    QString error;
    if (!AudienceReport::parse(HttpRequest::value(m_query, "from"), HttpRequest::value(m_query, "to"),
                               HttpRequest::value(m_query, "by"), HttpRequest::value(m_query, "format"), now, &query,
                               &error))
        return send(HttpStatus::badRequest, HttpContentType::text, error.toUtf8());
    // The query is checked before the recorder, so a malformed query gets 400 even when no
    // recorder is set or its store is closed; only a valid one can get this 500.
    const QSharedPointer<AudienceRecorder> recorder = AudienceRecorder::instance();
    if (!recorder || !recorder->isOpen())
        return send(HttpStatus::serverError, HttpContentType::text, HttpMessages::noData.toUtf8());
    // What closed in the open minute counts too.
    recorder->flush();
    send(HttpStatus::ok, query.csv ? csvType : HttpContentType::json,
         AudienceReport::render(recorder->store(), query, now));
}

HttpResponseReport::HttpResponseReport(QTcpSocket *socket) : HttpResponse(socket) {}

void HttpResponseReport::process()
{
    // Read on the first request and kept from then on; if the resource cannot be opened, the page
    // stays empty and every later request gets an empty 200.
    static const QByteArray page = reportPage();
    send(HttpStatus::ok, HttpContentType::html, page);
}
