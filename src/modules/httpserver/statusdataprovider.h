#pragma once

#include "common/kestrelonclientconfig.h"

#include <QJsonObject>
#include <QMutex>
#include <QObject>
#include <QSharedPointer>

// The device status for the HTTP handlers, built on demand from a consistent copy of the settings.
class StatusDataProvider : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(StatusDataProvider)

public:
    explicit StatusDataProvider(QSharedPointer<KestrelonClientConfig> config, QObject *parent = nullptr);

    static QSharedPointer<StatusDataProvider> instance();
    static void setInstance(const QSharedPointer<StatusDataProvider> &provider);

    static QJsonObject statusObject(const ClientConfigSnapshot &config);
    // Emits response() before it returns.
    void queryStatus();

signals:
    void response(QJsonObject response);

private:
    QSharedPointer<KestrelonClientConfig> m_config;
    // The object for the last settings seen: rebuilt only when they change, and handed out as a shared
    // copy, so that handlers can recognise it and reuse the text they made of it.
    QMutex m_cacheLock;
    QString m_cachedPin;
    bool m_cachedHasKey = false;
    qint64 m_cachedId = 0;
    QJsonObject m_cached;
};
