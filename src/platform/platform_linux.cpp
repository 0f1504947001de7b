/*
 * Gives the Linux names of the analytics library, its archive folder and libcrypto, and checks for
 * a camera's device node.
 */
#include "platform/platform.h"

#include <QFileInfo>

namespace Platform {
QString libraryFileName() { return QStringLiteral("libanalytics_shared.so"); }
QString archivePrefix() { return QStringLiteral("linux_x64/"); }
QString cryptoLibraryName() { return QStringLiteral("libcrypto.so.3"); }
QString platformName() { return QStringLiteral("Linux"); }
bool cameraNodePresent(int cameraId)
{
    // Camera id 0 looks for /dev/video0.
    return QFileInfo::exists(QStringLiteral("/dev/video") + QString::number(cameraId));
}
} // namespace Platform
