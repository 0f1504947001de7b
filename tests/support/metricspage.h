#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

// The local API's metrics page as a real Prometheus text parser reads it (tests/support/promparse.py).
struct MetricsPage
{
    struct Sample
    {
        QString name;
        QMap<QString, QString> labels;
        double value = 0;
    };

    static MetricsPage scrape(quint16 port);
    static MetricsPage parse(const QByteArray &text);

    // The value of the one sample with this name and exactly these labels; NaN when there is none.
    double value(const QString &name, const QMap<QString, QString> &labels = {}) const;
    // Like value(), but 0 for a counter row that has not appeared yet.
    double count(const QString &name, const QMap<QString, QString> &labels) const;

    bool ok = false;
    // The parser's complaint, or what went wrong before it.
    QString error;
    QByteArray text;
    QByteArray contentType;
    QMap<QString, QString> familyTypes;
    QList<Sample> samples;
};
