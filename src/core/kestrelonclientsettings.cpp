/*
 * Builds settings from the command line and the KESTRELON_SERVER variable, and renders the server
 * address as a ws URL.
 */
#include "core/kestrelonclientsettings.h"

#include "common/logger.h"

#include <QCoreApplication>
#include <QUrl>

KestrelonClientSettings KestrelonClientSettings::fromEnvironment()
{
    KestrelonClientSettings settings;
    settings.arguments = QCoreApplication::arguments();

    const QString server = qEnvironmentVariable("KESTRELON_SERVER").trimmed();
    if (server.isEmpty())
        return settings;
    // Parsed as the authority of a URL so that "[::1]:20002" works as well as "host:20002".
    const QUrl url(QStringLiteral("ws://") + server);
    if (!url.isValid() || url.host().isEmpty()) {
        LOG_WARNING(QStringLiteral("Ignore KESTRELON_SERVER, not a host[:port]: ") + server);
        return settings;
    }
    settings.serverHost = url.host();
    // Without a port in the variable, QUrl::port returns the compiled-in one, so "host" keeps the
    // default port.
    settings.serverPort = url.port(Constants::serverPort);
    return settings;
}

QString KestrelonClientSettings::serverUrl() const
{
    QUrl url;
    url.setScheme(QStringLiteral("ws"));
    url.setHost(serverHost);
    url.setPort(serverPort);
    return url.toString();
}
