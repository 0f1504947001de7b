#include "modules/httpserver/httpaccess.h"

#include <QRegularExpression>

HttpAccess HttpAccess::fromSettings(const QString &address, const QString &origins)
{
    HttpAccess access;
    access.loopbackOnly = address.trimmed() == LoopbackAddress;
    access.origins = origins.split(QRegularExpression(QStringLiteral("[\\s,]+")), Qt::SkipEmptyParts);
    // No origin at all would be a setting nobody can use from a page; it reads as the default.
    if (access.origins.isEmpty())
        access.origins = QStringList{AnyOrigin};
    return access;
}

bool HttpAccess::admits(const QByteArray &origin) const
{
    return origin.isEmpty() || origins.contains(AnyOrigin) || origins.contains(QString::fromUtf8(origin));
}

QByteArray HttpAccess::corsHeaders(const QByteArray &origin) const
{
    if (origins.contains(AnyOrigin))
        return "Access-Control-Allow-Origin: *\r\n";
    // Caches must not hand one origin's answer to another.
    if (!origin.isEmpty() && admits(origin))
        return "Access-Control-Allow-Origin: " + origin + "\r\nVary: Origin\r\n";
    return "Vary: Origin\r\n";
}
