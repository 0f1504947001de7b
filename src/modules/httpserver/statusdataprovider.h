#pragma once

#include "common/kestrelonclientconfig.h"

#include <QJsonObject>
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
};
