#pragma once

#include <QList>
#include <QMetaType>
#include <QSize>
#include <QString>

// One attached camera. Identity is id and name only: a camera whose sizes change is still the same camera.
struct CameraInfo
{
    int id = 0;
    QString name;
    QList<QSize> resolutions;

    bool operator==(const CameraInfo &other) const { return id == other.id && name == other.name; }
    bool operator!=(const CameraInfo &other) const { return !(*this == other); }
    bool operator<(const CameraInfo &other) const;
};

uint qHash(const CameraInfo &camera, uint seed = 0);

Q_DECLARE_METATYPE(CameraInfo)
