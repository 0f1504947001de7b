/*
 * Counts a text's occurrences in the whole log now, minus those present at construction.
 */
#include "logwatch.h"

#include "common/logger.h"

LogWatch::LogWatch() : m_before(Logger::instance()->getLog()) {}

int LogWatch::count(const QString &text) const
{
    return Logger::instance()->getLog().count(text) - m_before.count(text);
}
