#pragma once

#include <QMetaType>

// What the audit records of a picture that leaves the device; travels with the picture itself, so that two
// pictures in flight never swap their details.
struct ScreenshotDetails
{
    int width = 0;
    int height = 0;
    // Faces the library found on it; -1 when it cannot tell.
    int faces = -1;
    bool blurred = false;
    // Sent smaller than the camera's picture, so that faces too small to be found are too small to be recognised.
    bool scaled = false;

    bool operator==(const ScreenshotDetails &other) const
    {
        return width == other.width && height == other.height && faces == other.faces && blurred == other.blurred &&
               scaled == other.scaled;
    }
};

Q_DECLARE_METATYPE(ScreenshotDetails)
