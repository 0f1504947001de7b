/*
 * Remembers how long the analytics log was when the watch was made and reads only the bytes after
 * that point; count and last reread that whole tail on every call, so they see lines written since
 * the previous call too.
 */
#include "analyticslogwatch.h"

#include "common/paths.h"

#include <QFile>

AnalyticsLogWatch::AnalyticsLogWatch()
{
    QFile file(Paths::analyticsLogFile());
    // A log file that does not exist yet gives offset 0, so a log the library creates later is
    // read from its start.
    m_offset = file.exists() ? file.size() : 0;
}

QStringList AnalyticsLogWatch::lines() const
{
    QFile file(Paths::analyticsLogFile());
    if (!file.open(QIODevice::ReadOnly) || !file.seek(m_offset))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

int AnalyticsLogWatch::count(const QString &text) const { return lines().filter(text).size(); }

QString AnalyticsLogWatch::last(const QString &text) const
{
    const QStringList matching = lines().filter(text);
    return matching.isEmpty() ? QString() : matching.last();
}
