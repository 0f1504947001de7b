#include "platform/dlldirectory.h"

#include <QDir>

#include <windows.h>

namespace DllDirectory {
// The wide form keeps user names outside the ANSI code page; the loader wants backslashes.
void set(const QString &directory)
{
    const QString native = QDir::toNativeSeparators(directory);
    SetDllDirectoryW(reinterpret_cast<const wchar_t *>(native.utf16()));
}
} // namespace DllDirectory
