#include "platform/platform.h"

namespace Platform {
QString libraryFileName() { return QStringLiteral("analytics_shared.dll"); }
QString archivePrefix() { return QStringLiteral("windows_x32/"); }
QString platformName() { return QStringLiteral("Windows"); }
} // namespace Platform
