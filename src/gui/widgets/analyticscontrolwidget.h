#pragma once

#include "common/analyticsconfig.h"
#include "common/jsonarraywrapper.h"

#include <QWidget>

// Base of the configuration form's controls. Each control shows its part of the analytics settings,
// writes it back on Apply and emits changed() on every edit by the user (never when it is loaded).
class AnalyticsControlWidget : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY(AnalyticsControlWidget)

public:
    explicit AnalyticsControlWidget(QWidget *parent = nullptr);

    virtual void loadConfig(const AnalyticsConfig &config) = 0;
    virtual void storeConfig(AnalyticsConfig &config) const = 0;
    // The camera list only matters to the camera controls.
    virtual void setAvailableCameras(const JsonArrayWrapper &available);

signals:
    void changed();
};
