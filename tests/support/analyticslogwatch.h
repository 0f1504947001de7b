#pragma once

#include <QString>
#include <QStringList>

// Reads what the analytics library wrote to its own log file (BLCONF_FILE, set up by the logger) after the
// watch was made. The library writes debug lines only when KESTRELON_LOG=D.
class AnalyticsLogWatch
{
public:
    AnalyticsLogWatch();
    QStringList lines() const;
    int count(const QString &text) const;
    // The last line containing `text`, or empty.
    QString last(const QString &text) const;

private:
    qint64 m_offset = 0;
};
