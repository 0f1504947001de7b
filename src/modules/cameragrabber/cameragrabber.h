#pragma once

#include "modules/cameramanager/camerainfo.h"

#include <QSet>
#include <QSharedPointer>

// Enumerates the cameras of the system. A cheap quick list decides whether the full enumeration
// (with every picture size, which may open each device) has to run again.
class CameraGrabber
{
public:
    virtual ~CameraGrabber() = default;

    // Full enumeration with sizes into the camera list; false when the enumeration could not run.
    virtual bool grabCameras() = 0;
    // Cameras without sizes, cheap enough to call on every poll.
    virtual QSet<CameraInfo> quickCameras() = 0;

    // The current list, enumerated in full only when the quick list differs or a camera lacks sizes.
    QSet<CameraInfo> &getAvailableCameras();

    // The grabber of the operating system the program was built for.
    static QSharedPointer<CameraGrabber> createPlatformGrabber();

protected:
    QSet<CameraInfo> m_cameras;
};
