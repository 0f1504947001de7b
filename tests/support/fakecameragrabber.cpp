/*
 * Plays camera enumeration from the test's device list and counts each full grab; quick results
 * keep only id and name.
 */
#include "fakecameragrabber.h"

bool FakeCameraGrabber::grabCameras()
{
    ++grabCount;
    m_cameras.clear();
    // The set is already cleared, so a failed grab leaves no cameras behind.
    if (failGrab)
        return false;
    for (const CameraInfo &device : qAsConst(devices))
        m_cameras.insert(device);
    return true;
}

QSet<CameraInfo> FakeCameraGrabber::quickCameras()
{
    QSet<CameraInfo> quick;
    for (const CameraInfo &device : qAsConst(devices))
        quick.insert(CameraInfo{device.id, device.name, {}});
    return quick;
}
