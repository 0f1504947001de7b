#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

// Who may use the local API: the address it listens on, and the web origins whose pages may read its answers.
// Open by default, as players that are web pages need it; the user can close it to this computer and to the
// pages of chosen origins.
struct HttpAccess
{
    static inline const QString AnyAddress = QStringLiteral("any");
    static inline const QString LoopbackAddress = QStringLiteral("loopback");
    static inline const QString AnyOrigin = QStringLiteral("*");

    bool loopbackOnly = false;
    // Exact origins ("http://player.local:8080"), or "*" for every page.
    QStringList origins{AnyOrigin};

    // From the configuration's text: the address "any" or "loopback", the origins separated by spaces or commas.
    static HttpAccess fromSettings(const QString &address, const QString &origins);
    // A request that names its origin (browsers do for scripts of other pages) is answered only when that origin
    // is allowed; one that names none is not a page's script.
    bool admits(const QByteArray &origin) const;
    // The headers that let the page of `origin` read the answer; none for a page that may not.
    QByteArray corsHeaders(const QByteArray &origin) const;
    bool operator==(const HttpAccess &other) const
    {
        return loopbackOnly == other.loopbackOnly && origins == other.origins;
    }
};
