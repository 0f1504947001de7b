/*
 * Decides per call whether the costly full enumeration must run again, by comparing the quick list
 * with the cached one and checking that every cached camera has sizes.
 */
#include "modules/cameragrabber/cameragrabber.h"

#include "common/logger.h"

QSet<CameraInfo> &CameraGrabber::getAvailableCameras()
{
    LOG_TRACE();
    const QSet<CameraInfo> quick = quickCameras();
    bool needGrab = quick != m_cameras;
    if (!needGrab) {
        for (const CameraInfo &camera : qAsConst(m_cameras)) {
            LOG_DEBUG_HERE(QStringLiteral("Camera ") + QString::number(camera.id) + QStringLiteral(" has ") +
                           QString::number(camera.resolutions.size()) + QStringLiteral(" resolutions"));
            if (camera.resolutions.isEmpty())
                needGrab = true;
        }
        if (!needGrab)
            LOG_VERBOSE("Cameras was not changed, return old camera list");
    }
    if (needGrab) {
        LOG_VERBOSE("Grab cameras");
        if (!grabCameras()) {
            LOG_ERROR("Could not get available cameras. Failde to grab cameras");
            // A failed enumeration leaves no stale cameras behind: callers get an empty list.
            m_cameras.clear();
        }
    }
    // A reference to the member, so it reflects any later grab.
    return m_cameras;
}
