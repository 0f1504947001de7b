#pragma once

#include "tiedprocess.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QTemporaryDir>
#include <QUrl>
#include <QWebSocket>

// Headless Chromium on one page, driven through its DevTools protocol: evaluate script in the page and take
// screenshots while the page lives (its timers and streams run in real time).
class HeadlessBrowser
{
public:
    HeadlessBrowser();
    ~HeadlessBrowser();
    HeadlessBrowser(const HeadlessBrowser &) = delete;
    HeadlessBrowser &operator=(const HeadlessBrowser &) = delete;

    // Starts the browser on `url`; false with `error()` saying why.
    bool open(const QUrl &url, int width = 900, int height = 700);
    // The value of a script expression, as JSON; an empty object when it failed.
    QJsonObject evaluate(const QString &expression);
    // The page as PNG bytes; empty when it failed.
    QByteArray screenshot();
    QString error() const { return m_error; }

private:
    QJsonObject call(const QString &method, const QJsonObject &params = {});

    QTemporaryDir m_profile{QStringLiteral("/tmp/kestrelon-chromium-XXXXXX")};
    TiedProcess m_process{true};
    QWebSocket m_page;
    int m_nextId = 1;
    QString m_error;
};
