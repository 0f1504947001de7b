#include "platform/platform.h"

namespace Platform {
QString libraryFileName() { return QStringLiteral("libanalytics_shared.so"); }
QString archivePrefix() { return QStringLiteral("linux_x64/"); }
QString platformName() { return QStringLiteral("Linux"); }
} // namespace Platform
