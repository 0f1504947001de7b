#include "platform/durability.h"

#include <QDir>
#include <QFileInfo>

#include <windows.h>

namespace Durability {

// NTFS journals its renames; a folder is not flushed through a handle, only files are.
bool syncToDisk(const QString &path)
{
    if (QFileInfo(path).isDir())
        return true;
    const QString native = QDir::toNativeSeparators(path);
    HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(native.utf16()), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool flushed = FlushFileBuffers(file) != 0;
    CloseHandle(file);
    return flushed;
}

} // namespace Durability
