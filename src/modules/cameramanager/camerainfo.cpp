/*
 * Orders cameras by id and then name, and hashes only those two fields, matching operator== for
 * QSet use.
 */
#include "modules/cameramanager/camerainfo.h"

#include <QHash>

bool CameraInfo::operator<(const CameraInfo &other) const
{
    if (id != other.id)
        return id < other.id;
    return name < other.name;
}

uint qHash(const CameraInfo &camera, uint seed)
{
    return qHash(QString(QString::number(camera.id) + camera.name), seed);
}
