#pragma once

#include <QString>

// Counts the log lines containing a text that were written after the watch was made
// (as far as the logger's recent-lines buffer reaches back and its level lets them through).
class LogWatch
{
public:
    LogWatch();
    int count(const QString &text) const;

private:
    QString m_before;
};
