/*
 * Fetches the metrics page over HTTP and turns it into samples by piping the text through an
 * external Python Prometheus parser, whose JSON output fills familyTypes and samples. scrape() is
 * the usual entry: on a non-200 reply it returns a page with only error set, otherwise it calls
 * parse() and records the Content-Type. Lookups go through value(), which accepts exactly one
 * matching row, and count(), which reads a missing row as zero.
 */
#include "metricspage.h"

#include "httptestclient.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>

#include <cmath>
#include <limits>

MetricsPage MetricsPage::scrape(quint16 port)
{
    const HttpReply reply = HttpTestClient::get(port, "/metrics");
    if (reply.status() != 200) {
        MetricsPage page;
        page.error = QStringLiteral("GET /metrics answered ") + QString::fromLatin1(reply.statusLine);
        return page;
    }
    MetricsPage page = parse(reply.body);
    page.contentType = reply.header("Content-Type");
    return page;
}

MetricsPage MetricsPage::parse(const QByteArray &text)
{
    MetricsPage page;
    page.text = text;
    QProcess parser;
    // The script path comes from KESTRELON_SOURCE_DIR; when that variable is unset the path starts
    // at /tests, and the failure surfaces through the exit check below.
    const QString script = QProcessEnvironment::systemEnvironment().value(QStringLiteral("KESTRELON_SOURCE_DIR")) +
                           QStringLiteral("/tests/support/promparse.py");
    // Debian's interpreter, where the packaged parser is installed.
    parser.start(QStringLiteral("/usr/bin/python3"), {script});
    parser.write(text);
    // Closing stdin lets the parser see the end of its input and finish; otherwise waitForFinished
    // would run into its 30-second limit.
    parser.closeWriteChannel();
    // A time-out, a crash or a nonzero exit leaves ok false, with the parser's stderr and Qt's
    // error string in error.
    if (!parser.waitForFinished(30000) || parser.exitStatus() != QProcess::NormalExit || parser.exitCode() != 0) {
        page.error = QString::fromUtf8(parser.readAllStandardError()) + parser.errorString();
        return page;
    }
    const QJsonObject json = QJsonDocument::fromJson(parser.readAllStandardOutput()).object();
    const QJsonObject families = json.value(QStringLiteral("families")).toObject();
    for (auto it = families.begin(); it != families.end(); ++it)
        page.familyTypes.insert(it.key(), it.value().toString());
    for (const QJsonValue &value : json.value(QStringLiteral("samples")).toArray()) {
        const QJsonObject object = value.toObject();
        Sample sample;
        sample.name = object.value(QStringLiteral("name")).toString();
        const QJsonObject labels = object.value(QStringLiteral("labels")).toObject();
        for (auto it = labels.begin(); it != labels.end(); ++it)
            sample.labels.insert(it.key(), it.value().toString());
        // A missing or non-numeric value becomes NaN rather than 0, so it cannot pass for a real
        // zero.
        sample.value = object.value(QStringLiteral("value")).toDouble(std::numeric_limits<double>::quiet_NaN());
        page.samples.append(sample);
    }
    page.ok = true;
    return page;
}

double MetricsPage::value(const QString &name, const QMap<QString, QString> &labels) const
{
    double found = std::numeric_limits<double>::quiet_NaN();
    int matches = 0;
    for (const Sample &sample : samples) {
        // Labels must match exactly: a sample labelled {a=1, b=2} does not match a request for
        // {a=1}.
        if (sample.name == name && sample.labels == labels) {
            found = sample.value;
            ++matches;
        }
    }
    // Two matching rows are as ambiguous as none, so both cases give NaN.
    return matches == 1 ? found : std::numeric_limits<double>::quiet_NaN();
}

double MetricsPage::count(const QString &name, const QMap<QString, QString> &labels) const
{
    const double found = value(name, labels);
    // Any NaN from value() becomes 0: no row, several rows, or a NaN sample.
    return std::isnan(found) ? 0 : found;
}
