#pragma once

#include "modules/cameragrabber/cameragrabber.h"

#include <QList>

// A camera grabber that "finds" the devices a test puts into it.
class FakeCameraGrabber : public CameraGrabber
{
public:
    FakeCameraGrabber() = default;
    explicit FakeCameraGrabber(const QList<CameraInfo> &devices) : devices(devices) {}

    bool grabCameras() override;
    QSet<CameraInfo> quickCameras() override;

    // What the next enumeration sees.
    QList<CameraInfo> devices;
    // Makes the full enumeration fail as if the system could not be asked.
    bool failGrab = false;
    int grabCount = 0;
};
