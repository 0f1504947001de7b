/*
 * Parses the logger's text buffer into entries keyed by the number at the start of each header
 * line, and remembers the last entry's counter at construction. lines() re-reads the whole buffer
 * on each call and keeps only entries past that mark, so lines the buffer has already dropped are
 * lost.
 */
#include "logcapture.h"

#include "common/logger.h"

#include <QRegularExpression>

namespace {
// "[    counter|L] yyyy-MM-dd HH:mm:ss.zzz text", text possibly spanning further lines.
const QRegularExpression linePattern(QStringLiteral("^\\[\\s*(\\d+)\\|(\\w)\\] \\S+ \\S+ "));

struct Entry
{
    qint64 counter;
    QString line;
};

QList<Entry> entries()
{
    QList<Entry> result;
    const QStringList raw = Logger::instance()->getLog().split(QLatin1Char('\n'));
    for (const QString &text : raw) {
        const QRegularExpressionMatch match = linePattern.match(text);
        if (match.hasMatch())
            result.append({match.captured(1).toLongLong(),
                           match.captured(2) + QLatin1Char(' ') + text.mid(match.capturedLength())});
        else if (!result.isEmpty())
            result.last().line += QLatin1Char('\n') + text;
    }
    return result;
}
} // namespace

LogCapture::LogCapture()
{
    const QList<Entry> all = entries();
    // An empty log leaves -1, so every entry written later counts.
    if (!all.isEmpty())
        m_lastCounter = all.last().counter;
}

QStringList LogCapture::lines() const
{
    QStringList result;
    for (const Entry &entry : entries()) {
        if (entry.counter > m_lastCounter)
            result.append(entry.line);
    }
    return result;
}

bool LogCapture::contains(char level, const QString &text) const { return count(level, text) > 0; }

int LogCapture::count(char level, const QString &text) const
{
    int n = 0;
    // Matches the level letter first, then the text; an empty text matches every line of that
    // level.
    const QString prefix = QLatin1Char(level) + QLatin1Char(' ');
    for (const QString &line : lines()) {
        if (line.startsWith(prefix) && line.contains(text))
            ++n;
    }
    return n;
}
