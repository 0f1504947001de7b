#include "common/redact.h"

#include <QDir>
#include <QRegularExpression>

#include <cstring>

namespace Redact {

std::string credentials(std::string text)
{
    // Where a URL's authority ends: its path, query or fragment, or the text around it.
    static const char *const authorityEnd = "/?#\\ \t\r\n\"'<>";
    size_t from = 0;
    for (size_t scheme; (scheme = text.find("://", from)) != std::string::npos;) {
        const size_t authority = scheme + 3;
        size_t end = text.find_first_of(authorityEnd, authority);
        if (end == std::string::npos)
            end = text.size();
        from = end;
        // The user part ends at the last '@': a password may hold '@' of its own.
        const size_t at = end > authority ? text.rfind('@', end - 1) : std::string::npos;
        if (at == std::string::npos || at < authority)
            continue;
        const size_t colon = text.find(':', authority);
        if (colon == std::string::npos || colon > at)
            continue;
        text.replace(colon + 1, at - colon - 1, "***");
        from = colon + 1 + std::strlen("***");
    }
    return text;
}

QString credentials(const QString &text)
{
    if (!text.contains(QLatin1String("://")))
        return text;
    return QString::fromStdString(credentials(text.toStdString()));
}

QString homePath(const QString &text)
{
    const QString home = QDir::homePath();
    // A root home would turn every path into "~".
    if (home.isEmpty() || home == QDir::rootPath())
        return text;
    // Only the whole folder: "/home/al" is not the start of "/home/alex".
    static const QString boundary = QStringLiteral("(?=[/\\s\"']|$)");
    QString shown = text;
    return shown.replace(QRegularExpression(QRegularExpression::escape(home) + boundary), QStringLiteral("~"));
}

} // namespace Redact
