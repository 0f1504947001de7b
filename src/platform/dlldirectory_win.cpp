#include "platform/dlldirectory.h"

#include <windows.h>

namespace DllDirectory {
void set(const QString &directory) { SetDllDirectoryA(directory.toLocal8Bit().constData()); }
} // namespace DllDirectory
