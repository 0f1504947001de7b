#pragma once

#include "common/usbcameraconfig.h"
#include "modules/cameramanager/camerainfo.h"

#include <QJsonArray>
#include <QObject>
#include <QSet>
#include <QSharedPointer>
#include <QSize>
#include <QTimer>

class CameraGrabber;

// Keeps the list of attached USB cameras, polls it while asked to and offers the modes within bounds.
class USBCameraManager : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(USBCameraManager)

public:
    static constexpr int PollingIntervalMs = 3000;
    static inline const QSize DefaultMinSize{640, 480};
    static inline const QSize DefaultMaxSize{1920, 1280};

    // A null grabber means the operating system's own.
    USBCameraManager(QSize minSize, QSize maxSize, QSharedPointer<CameraGrabber> grabber = {},
                     QObject *parent = nullptr);
    ~USBCameraManager() override;

    void startPolling(int interval);
    void stopPolling();

    QJsonArray availableJson();
    bool isAvailable(const USBCameraConfig &config);
    USBCameraConfig defaultConfig();

signals:
    void availableChanged();

private slots:
    void updateAvailable();

private:
    bool inBounds(QSize size) const;

    QSize m_maxSize;
    QSize m_minSize;
    QSet<CameraInfo> m_available;
    QSharedPointer<CameraGrabber> m_grabber;
    QTimer m_timer;
};
