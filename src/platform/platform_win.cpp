#include "platform/platform.h"

namespace Platform {
QString libraryFileName() { return QStringLiteral("analytics_shared.dll"); }
QString archivePrefix() { return QStringLiteral("windows_x32/"); }
QString cryptoLibraryName() { return QStringLiteral("libcrypto-3.dll"); }
QString platformName() { return QStringLiteral("Windows"); }
// DirectShow devices have no node to look at; the library's status tells when one is gone.
bool cameraNodePresent(int) { return true; }
} // namespace Platform
