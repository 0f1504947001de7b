/*
 * Fills the camera list from the DirectShow enumeration, copying each device's counter id, name
 * and sizes.
 */
#include "modules/cameragrabber/cameragrabber_win.h"

#include "common/logger.h"
#include "modules/cameragrabber/directshowdevices_win.h"

bool CameraGrabberWindows::grabCameras()
{
    m_cameras.clear();
    std::vector<DirectShow::VideoInputDevice> devices;
    const DirectShow::EnumerationResult result = DirectShow::enumerateVideoInputDevices(devices);
    if (result != DirectShow::EnumerationResult::Ok) {
        LOG_ERROR("Failed grab cameras");
        // Only a COM failure counts as failure; with no devices the call succeeds with the list
        // cleared above.
        return result != DirectShow::EnumerationResult::ComFailed;
    }
    for (const DirectShow::VideoInputDevice &device : devices) {
        CameraInfo camera;
        camera.id = device.id;
        camera.name = QString::fromStdWString(device.name);
        for (const auto &size : device.sizes)
            camera.resolutions.append(QSize(static_cast<int>(size.first), static_cast<int>(size.second)));
        m_cameras.insert(camera);
    }
    return true;
}

// One camera 0 with no name or sizes stands for the quick list, whatever devices exist.
QSet<CameraInfo> CameraGrabberWindows::quickCameras() { return {CameraInfo{0, QString(), {}}}; }

QSharedPointer<CameraGrabber> CameraGrabber::createPlatformGrabber()
{
    return QSharedPointer<CameraGrabberWindows>::create();
}
