#pragma once

#include "modules/cameragrabber/cameragrabber.h"

// Cameras as DirectShow video input devices.
class CameraGrabberWindows : public CameraGrabber
{
public:
    bool grabCameras() override;
    // Listing devices costs as much as reading their modes, so the quick list is only a placeholder.
    QSet<CameraInfo> quickCameras() override;
};
