#pragma once

#include <QString>
#include <QStringList>

// The logger's lines written since construction (only those at or above the level set by KESTRELON_LOG).
class LogCapture
{
public:
    LogCapture();

    // Each line as "L text", L being the level letter.
    QStringList lines() const;
    // Whether a line of that level contains the text.
    bool contains(char level, const QString &text) const;
    int count(char level, const QString &text) const;

private:
    qint64 m_lastCounter = -1;
};
