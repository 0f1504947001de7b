#pragma once

#include "common/analyticsconfig.h"

#include <QMetaType>
#include <QString>

// Everything the analytics start needs: the camera configuration and the device's identity.
struct AnalyticsParameters
{
    AnalyticsConfig config;
    qint64 analyticsId = 0;
    QString analyticsKey;

    // Registers the type for queued connections; call before the first cross-thread start request.
    static void registerMetaType();
};

Q_DECLARE_METATYPE(AnalyticsParameters)
